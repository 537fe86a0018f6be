#pragma once
// The one stop check of a wait or a loop that can be long (a statement on SQL Server, an HTTP
// transfer): asked now and then by the thread that waits, it says whether the caller wants the
// work ended (Ctrl-C). The work then ends and reports that its own way: the store as
// store::Interrupted, an HTTP transfer as aborted.
#include <functional>

namespace quorvel::platform {

using StopCheck = std::function<bool()>;

}  // namespace quorvel::platform
