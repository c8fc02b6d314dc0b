// upsinfo-guard-generator: a systemd generator that turns guard.conf's network UPSes and
// stop_after into a drop-in for upsinfo-guard.service (see generator.h). systemd runs it with
// its output folders as arguments, the first the normal one; it always exits 0, since a failed
// generator would only hide the reason among the boot's messages.

#include <cstdio>
#include <string>

#include "guard/config.h"
#include "guard/generator.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("upsinfo-guard-generator: no output folder given (systemd passes three)\n", stderr);
        return 0;
    }
    for (const std::string& line : generate(std::string(defaultConfigPath), "/etc/hosts", argv[1])) {
        std::fprintf(stderr, "upsinfo-guard-generator: %s\n", line.c_str());
    }
    return 0;
}
