# The Debian package: cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tambrel)
set(CPACK_PACKAGE_VENDOR "Brevane Development")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brevane Development <tambrel@brevane.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Brevane Development <tambrel@brevane.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plays up to eight sound files at once on chosen outputs")
# CPack puts the summary first and indents each line of this under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Tambrel holds eight tracks in one window. Each track plays a sound file
(WAV, MIDI, or anything else GStreamer plays) on the sound output chosen
for it, and one GO ! button starts every loaded track together; STOP
stops them all, and the next GO ! resumes where each one stopped.
.
It is made for one computer with several sound outputs, such as several
cards or one multichannel interface split into pairs: theatre,
installations, radio. Tracks on one card start on the same sample. The
outputs chosen are remembered from one run to the next.")
# Libraries from the binary itself; the sound layer's plugins and the MIDI
# soundfont are loaded at run time, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-pulseaudio, timgm6mb-soundfont | fluid-soundfont-gm")
# pipewire-bin: the client configuration (and modules) PipeWire's own API
# needs; without it a PipeWire desktop plays through its PulseAudio service.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "pulseaudio | pipewire-pulse, pipewire-bin, qt6-translations-l10n")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
