// Writes what this build's gbk::toUtf8, gbk::fromUtf8 and gbk::isGb2312 give
// on every case of gbkCases(), for a build on another system to compare
// against (gbk_codepage_test with COLLECTOR_GBK_REFERENCE).
//
// Record: op (1 byte), input length (2 bytes, little-endian), input, output
// length, output. isGb2312's output is "1" or "0".

#include <cstdio>

#include "common/gbk_text.h"
#include "gbk_cases.h"

namespace {

void put(std::FILE* f, const std::string& s) {
    const unsigned char len[2] = {static_cast<unsigned char>(s.size() & 0xFF),
                                  static_cast<unsigned char>(s.size() >> 8)};
    std::fwrite(len, 1, 2, f);
    std::fwrite(s.data(), 1, s.size(), f);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace collector;
    if (argc != 2) {
        std::fprintf(stderr, "usage: gbk_reference OUTPUT\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    for (const auto& c : testing::gbkCases()) {
        std::string out;
        switch (c.op) {
            case testing::GbkOp::ToUtf8: out = gbk::toUtf8(c.input); break;
            case testing::GbkOp::FromUtf8: out = gbk::fromUtf8(c.input); break;
            case testing::GbkOp::IsGb2312: out.assign(1, gbk::isGb2312(c.input) ? '1' : '0'); break;
        }
        std::fputc(static_cast<char>(c.op), f);
        put(f, c.input);
        put(f, out);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
