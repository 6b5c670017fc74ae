-- No Bluetooth devices either (the private session bus has no BlueZ anyway).
bluez_monitor.enabled = false
