#pragma once

#include <functional>

// The wait cursor over every window while a slow call runs on the window thread, which meanwhile
// paints nothing; the previous cursor comes back however the call ends, an error included.
class TWaitCursor {
public:
    TWaitCursor();
    ~TWaitCursor();
    TWaitCursor(const TWaitCursor &) = delete;
    TWaitCursor &operator=(const TWaitCursor &) = delete;

    // Called with true once the wait cursor is shown and with false once it is gone (tests).
    static void SetObserverForTesting(std::function<void(bool shown)> observer);
};
