#pragma once
// Opening a file: the checks before GStreamer sees it, the pipeline that
// decodes it into a holding queue, and what its failures mean.

#include "platform/multimedia/MediaEngine.h"
#include "platform/multimedia/gst/ServerQuery.h"

#include <gst/gst.h>

#include <memory>
#include <string>

namespace mm {

class MixerRegistry;

// Whether a track may play with no PulseAudio server to ask: where
// GStreamer has no PulseAudio element at all, or where no server is there
// and other device providers listed outputs. Any thread.
bool playsWithoutServer(ServerAnswer answer, bool othersListed);

// Runs off the UI thread: everything here may block on the file system or
// on the sound server, each within a bound. `othersListed`: outputs of
// device providers other than PulseAudio were listed, so a file may open
// without a server.
OpenResult openFile(const std::string& path, GstClockTime timeout,
                    std::shared_ptr<MixerRegistry> mixers, bool othersListed);

} // namespace mm
