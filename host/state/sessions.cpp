/*
 * Makes a session's bye queue: a bounded channel holding BYE_QUEUE_CAPACITY reasons.
 */
#include "host/state/sessions.h"

namespace quillmar_host::state::sessions {

std::pair<ByeSender, ByeReceiver> bye_queue() {
    return quillmar_base::sync::mpsc::channel<ByeReason>(BYE_QUEUE_CAPACITY);
}

} // namespace quillmar_host::state::sessions
