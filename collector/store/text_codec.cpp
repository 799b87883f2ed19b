#include "store/text_codec.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "common/gbk_text.h"

namespace collector::store_text {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One iconv descriptor per thread and direction, opened on first use.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Strict conversion: false on an invalid or incomplete input sequence.
    bool convert(std::string_view in, std::string& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
        out.resize(in.size() * 3 / 2 + 8);
        char* inPtr = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        std::size_t used = 0;
        while (true) {
            char* outPtr = out.data() + used;
            std::size_t outLeft = out.size() - used;
            const std::size_t r = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
            used = out.size() - outLeft;
            if (r != static_cast<std::size_t>(-1)) break;
            if (errno != E2BIG) return false;
            out.resize(out.size() * 2);
        }
        out.resize(used);
        return true;
    }

private:
    iconv_t cd_;
};

}  // namespace

bool gbkToUtf8(std::string_view gbk, std::string& utf8) {
    if (isAscii(gbk)) {
        utf8.assign(gbk);
        return true;
    }
    thread_local Converter conv("UTF-8", "GBK");
    return conv.ok() && conv.convert(gbk, utf8);
}

void utf8ToGbk(std::string_view utf8, std::string& gbk) {
    if (isAscii(utf8)) {
        gbk.assign(utf8);
        return;
    }
    thread_local Converter conv("GBK", "UTF-8");
    thread_local std::string scratch;  // reused, so `gbk` gets an exact-size copy
    if (conv.ok() && conv.convert(utf8, scratch))
        gbk.assign(scratch);
    else
        gbk = gbk::fromUtf8(utf8);  // written by another program: keep what GBK can hold
}

}  // namespace collector::store_text
