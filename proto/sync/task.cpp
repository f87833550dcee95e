/*
 * Logs a failed task's exception under the sync category, with what() for standard exceptions and
 * a fixed text otherwise.
 */
#include "proto/sync/task.h"

#include "proto/log.h"

namespace quillmar_proto::sync::detail {

void log_task_failure(std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    QLOG_ERROR("quillmar_proto::sync", "task failed", {"error", what});
}

} // namespace quillmar_proto::sync::detail
