// The firmware update page's actions: the package choice ("selectbtn"), the update started by
// "fwupdatebtn" on a worker thread with its result messages, and the lock of the main controls
// while a long operation runs.
#pragma once

class CTesparinWnd;

// "fwupdatebtn": starts one update unless one is running (the busy flag).
void StartFirmwareUpdate(CTesparinWnd& window);
