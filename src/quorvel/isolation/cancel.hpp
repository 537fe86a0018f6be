#pragma once
// The stop request of a long LARS run: the platform's, under the names lars() has always used.
#include "quorvel/platform/cancel.hpp"

namespace quorvel::isolation {

using platform::cancel_flag;
using platform::Cancelled;
using platform::CancelScope;
using platform::check_cancelled;

}  // namespace quorvel::isolation
