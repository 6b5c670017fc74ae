-- The tests' private session manager: no sound cards, cameras or video devices of the
-- machine; the tests add every device themselves through the PulseAudio protocol.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
