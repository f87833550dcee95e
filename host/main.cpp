#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "host/version.h"

int main(int argc, char** argv) {
    quillmar_base::log::init_from_env();
    if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("quillmar-host %s\n", quillmar_host::VERSION);
        return 0;
    }
    std::fprintf(stderr,
                 "quillmar-host %s: the host cannot run yet; this build only answers --version\n",
                 quillmar_host::VERSION);
    return 1;
}
