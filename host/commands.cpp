#include "host/commands.h"

#include <fmt/format.h>

namespace quillmar_host::commands {

boost::asio::awaitable<HostResult<bool>> dispatch(cli::Cmd cmd) {
    co_return quillmar_base::err(HostError::message(
        fmt::format("`{}` is not available in this build", cli::name(cmd.kind))));
}

} // namespace quillmar_host::commands
