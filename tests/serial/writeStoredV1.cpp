// Writes one stored buffer per case of serialSupport.h into the directory
// given, as tests/serial/stored-v1 holds them. Run by hand, once, when a
// format version is first released; never by the tests.
#include "serialSupport.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    int failures = 0;
    for (const serialtest::Case &c : serialtest::allCases()) {
        orbtest::Handle h;
        if (c.build(h.get()) < 0) {
            ++failures;
            continue;
        }
        const serialtest::Bytes bytes = serialtest::stored(h.held());
        const std::string path = std::string(argv[1]) + "/" + c.name + ".oxf";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ++failures;
        if (f != nullptr) std::fclose(f);
    }
    return failures == 0 ? 0 : 1;
}
