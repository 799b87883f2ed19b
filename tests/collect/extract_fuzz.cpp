// libFuzzer target: the field extraction, the member-ID scan and the text
// search must never read out of bounds or crash, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "collect/contact_extract.h"
#include "collect/harvest.h"
#include "collect/mobile_number.h"
#include "common/gbk_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t half = size / 2;
    (void)collector::extractContact(text.substr(0, half), text.substr(half));
    (void)collector::parseMemberIds(text);
    (void)collector::findMobileNumber(text);
    if (size > 2) {
        const std::size_t start = data[0] % (size + 2);
        (void)collector::gbk::find(text.substr(2), text.substr(1, data[1] % 4), start);
    }
    return 0;
}
