/*
 * Logs the exception that ended a task as an error, using what() for a std::exception and "unknown
 * exception" for anything else.
 */
#include "base/sync/task.h"

#include "base/log.h"

namespace quillmar_base::sync::detail {

void log_task_failure(std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    QLOG_ERROR("quillmar_base::sync", "task failed", {"error", what});
}

} // namespace quillmar_base::sync::detail
