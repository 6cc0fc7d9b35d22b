/*
 * Maps ids to devices in one process-wide table; each call locks it separately, so an id that
 * has() finds may be gone by make(), which then returns null.
 */
#include "platform/multimedia/gst/DeviceSinks.h"

#include "platform/multimedia/gst/GstHandles.h"

#include <map>
#include <mutex>

namespace mm {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, GstRef<GstDevice>> devices; // guarded by mutex
};

Table& table()
{
    static Table t;
    return t;
}

} // namespace

void DeviceSinks::clear()
{
    std::lock_guard lock(table().mutex);
    table().devices.clear();
}

void DeviceSinks::add(const std::string& id, GstDevice* device)
{
    std::lock_guard lock(table().mutex);
    // The table takes its own reference, leaving the caller's untouched; a repeated id replaces
    // the earlier device.
    table().devices[id].reset(GST_DEVICE(gst_object_ref(device)));
}

bool DeviceSinks::any()
{
    std::lock_guard lock(table().mutex);
    return !table().devices.empty();
}

bool DeviceSinks::has(const std::string& id)
{
    std::lock_guard lock(table().mutex);
    return table().devices.count(id) != 0;
}

GstElement* DeviceSinks::make(const std::string& id)
{
    std::lock_guard lock(table().mutex);
    // Looked up with find, since operator[] would insert an empty entry that any() and has() then
    // count.
    const auto it = table().devices.find(id);
    return it == table().devices.end() ? nullptr
                                       : gst_device_create_element(it->second.get(), nullptr);
}

} // namespace mm
