/*
 * Turns a customers' list into lead markings. readCustomerList loads the first sheet of an .xlsx
 * file or a CSV text (UTF-8, or GBK when the bytes are not valid UTF-8). It maps the first row's
 * headings to company, telephone and mobile columns and keeps each later row holding one of the
 * three. matchCustomers indexes every stored record's login ID by normalised mobile, normalised
 * telephone and company name, and gives each list row the IDs of its first matching key.
 * importCustomers checks lead permissions, runs both, marks the IDs and writes summary lines into
 * said.
 */
#include "export/customer_list.h"

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "common/gbk_text.h"
#include "common/platform.h"
#include "common/utf8.h"
#include "export/xlsx_check.h"
#include "store/store.h"

namespace collector {
namespace {

bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
        // 11110xxx four. A continuation byte, or 0xF8 and above, as a lead fails. Example of GBK
        // bytes failing: 0xC4 0xE3 has 0xE3 as its second byte, which is not 10xxxxxx.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string trimmed(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

enum class Column { None, Company, Telephone, Mobile };

// Headings are trimmed and lower-cased before lookup, so " Company Name " maps to Company; an
// unknown heading maps to None, and its column is ignored.
Column columnOf(const std::string& heading) {
    const std::string h = lowered(trimmed(heading));
    static const std::map<std::string, Column> names = {
        {"公司名称", Column::Company}, {"公司", Column::Company},     {"客户名称", Column::Company},
        {"单位名称", Column::Company}, {"企业名称", Column::Company}, {"company", Column::Company},
        {"company name", Column::Company}, {"电话", Column::Telephone}, {"固定电话", Column::Telephone},
        {"座机", Column::Telephone},   {"telephone", Column::Telephone}, {"phone", Column::Telephone},
        {"tel", Column::Telephone},    {"移动电话", Column::Mobile}, {"手机", Column::Mobile},
        {"手机号", Column::Mobile},    {"手机号码", Column::Mobile}, {"mobile", Column::Mobile},
    };
    const auto it = names.find(h);
    return it == names.end() ? Column::None : it->second;
}

// Rows of cells from CSV text (RFC 4180 quoting; CR LF or LF).
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes, a doubled quote adds one quote. A single one ends quoting, but later
            // characters still join the same cell, so "ab"c reads as abc.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
            continue;
        }
        if (c == '"') {
            // any marks that the current line has begun, so a last line holding only "" or ending
            // in a comma still yields a row.
            quoted = any = true;
        } else if (c == ',') {
            row.push_back(std::move(cell));
            cell.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // CR LF counts as one line end, and a lone CR or LF also ends a line; a blank line
            // gives a row of one empty cell.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            row.push_back(std::move(cell));
            cell.clear();
            rows.push_back(std::move(row));
            row.clear();
            any = false;
        } else {
            cell += c;
            any = true;
        }
    }
    // A last line without a line end: "a,b" yields one row {a, b}, while "a\n" gives just its one
    // row, because nothing follows it.
    if (any || !cell.empty() || !row.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Decodes the five predefined XML entities and numeric references; an unknown name such as &nbsp;,
// and an & with no later ;, are copied unchanged.
std::string xmlText(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const std::size_t end = s.find(';', i);
        if (end == std::string_view::npos) {
            out += s[i];
            continue;
        }
        const std::string_view name = s.substr(i + 1, end - i - 1);
        unsigned long code = 0;
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (!name.empty() && name[0] == '#') {
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            // &#65; is decimal and &#x41; hex, both A; a code above U+10FFFF becomes U+FFFD.
            code = std::strtoul(std::string(name.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
            if (code > 0x10FFFF) code = 0xFFFD;
            utf8::append(out, static_cast<char32_t>(code));
        } else {
            out.append(s.substr(i, end - i + 1));
        }
        i = end;
    }
    return out;
}

// The text of every <t> element inside `xml` (a shared string or an inline one).
std::string allT(std::string_view xml) {
    // Joins the text of every <t> in order, so the runs of a rich-text string read as one value; a
    // self-closing <t/> adds nothing.
    std::string out;
    for (std::size_t p = 0; (p = xml.find("<t", p)) != std::string_view::npos;) {
        const char after = p + 2 < xml.size() ? xml[p + 2] : '\0';
        // Only <t> and <t followed by a space open a text element; other tags starting with <t are
        // passed over.
        if (after != '>' && after != ' ') {
            p += 2;
            continue;
        }
        const std::size_t open = xml.find('>', p);
        if (open == std::string_view::npos) break;
        if (xml[open - 1] == '/') {
            p = open;
            continue;
        }
        const std::size_t close = xml.find("</t>", open);
        if (close == std::string_view::npos) break;
        out += xmlText(xml.substr(open + 1, close - open - 1));
        p = close + 4;
    }
    return out;
}

std::string attribute(std::string_view tag, std::string_view name) {
    // The leading space keeps t from matching the end of another name: in <c r="B2" t="s">, name t
    // gives s. A missing attribute gives an empty string.
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t p = tag.find(key);
    if (p == std::string_view::npos) return {};
    const std::size_t end = tag.find('"', p + key.size());
    return std::string(tag.substr(p + key.size(), end - p - key.size()));
}

// The first sheet of a workbook as rows of cells (UTF-8).
bool parseXlsx(const std::string& path, std::vector<std::vector<std::string>>& rows, std::string& why) {
    std::string sheet, shared;
    // The worksheet is required; the shared strings are optional and their read error is dropped,
    // so cells of type s then read as empty.
    if (!readZipPart(path, "xl/worksheets/sheet1.xml", sheet, why)) return false;
    std::vector<std::string> strings;
    std::string ignored;
    if (readZipPart(path, "xl/sharedStrings.xml", shared, ignored)) {
        // The shared-string table is indexed by the order of its <si> elements, the index that a
        // cell of type s holds in its <v>.
        for (std::size_t p = 0; (p = shared.find("<si", p)) != std::string::npos;) {
            const std::size_t end = shared.find("</si>", p);
            if (end == std::string::npos) break;
            strings.push_back(allT(std::string_view(shared).substr(p, end - p)));
            p = end + 5;
        }
    }
    const std::string_view xml = sheet;
    // Rows are taken in the order they appear, not by their r attribute, so a sheet that omits
    // empty rows gives no entry for them; a self-closing <row/> stays as an empty row.
    for (std::size_t p = 0; (p = xml.find("<row", p)) != std::string_view::npos;) {
        const std::size_t rowEnd = xml.find("</row>", p);
        const std::size_t tagEnd = xml.find('>', p);
        if (tagEnd == std::string_view::npos) break;
        std::vector<std::string> row;
        if (xml[tagEnd - 1] != '/' && rowEnd != std::string_view::npos) {
            const std::string_view body = xml.substr(tagEnd + 1, rowEnd - tagEnd - 1);
            for (std::size_t c = 0; (c = body.find("<c", c)) != std::string_view::npos;) {
                const std::size_t cTagEnd = body.find('>', c);
                if (cTagEnd == std::string_view::npos) break;
                const std::string_view tag = body.substr(c, cTagEnd - c + 1);
                std::string value;
                std::size_t next = cTagEnd + 1;
                if (body[cTagEnd - 1] != '/') {
                    const std::size_t cEnd = body.find("</c>", cTagEnd);
                    const std::string_view inner = body.substr(cTagEnd + 1, cEnd - cTagEnd - 1);
                    const std::string type = attribute(tag, "t");
                    // Inline strings are read from their <t> elements, other cells from <v>, which
                    // for type s holds an index into the shared strings.
                    if (type == "inlineStr") {
                        value = allT(inner);
                    } else {
                        const std::size_t v = inner.find("<v>");
                        const std::size_t vEnd = inner.find("</v>");
                        if (v != std::string_view::npos && vEnd != std::string_view::npos)
                            value = xmlText(inner.substr(v + 3, vEnd - v - 3));
                        if (type == "s") {
                            // An empty index is forced out of range, so it and any index past the
                            // table read as an empty cell.
                            const std::size_t i = value.empty() ? strings.size()
                                                               : std::strtoul(value.c_str(), nullptr, 10);
                            value = i < strings.size() ? strings[i] : std::string();
                        }
                    }
                    next = cEnd == std::string_view::npos ? body.size() : cEnd + 4;
                }
                // The cell's column from its reference (A1, BC12).
                const std::string ref = attribute(tag, "r");
                // Column from the reference letters, base 26 with A = 1: BC12 gives 2 * 26 + 3 =
                // 55, minus one is index 54. A cell without a reference goes after the row's last
                // cell.
                std::size_t column = row.size();
                if (!ref.empty() && std::isalpha(static_cast<unsigned char>(ref[0]))) {
                    column = 0;
                    for (const char ch : ref) {
                        if (!std::isalpha(static_cast<unsigned char>(ch))) break;
                        column = column * 26 + static_cast<std::size_t>(std::toupper(ch) - 'A' + 1);
                    }
                    --column;
                }
                // 16384 is the xlsx column limit; a cell beyond it is dropped, and a gap before a
                // cell is filled with empty strings by resize.
                if (column < 16384) {
                    if (row.size() <= column) row.resize(column + 1);
                    row[column] = std::move(value);
                }
                c = next;
            }
        }
        rows.push_back(std::move(row));
        p = rowEnd == std::string_view::npos ? xml.size() : rowEnd + 6;
    }
    return true;
}

}  // namespace

// Keeps the digits and a + seen before any digit, then drops a leading 86 country code: "+86
// 138-0013-8000" becomes 13800138000, and 0086 loses four characters. A bare 86 goes only when the
// digits number thirteen with 1 third, as in 8613912345678 to 13912345678. Any other leading + is
// dropped last.
std::string normalisedPhone(const std::string& text) {
    std::string digits;
    for (const char c : text)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        else if (c == '+' && digits.empty()) digits += '+';
    if (digits.rfind("+86", 0) == 0) digits.erase(0, 3);
    else if (digits.rfind("0086", 0) == 0) digits.erase(0, 4);
    else if (digits.rfind("86", 0) == 0 && digits.size() == 13 && digits[2] == '1') digits.erase(0, 2);
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    return digits;
}

bool readCustomerList(const std::string& path, std::vector<CustomerRow>& out, std::string& why) {
    std::vector<std::vector<std::string>> rows;
    std::string lower = lowered(path);
    // The extension decides the format, case-insensitively; anything but .xlsx is read as CSV
    // text.
    if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".xlsx") == 0) {
        if (!parseXlsx(path, rows, why)) return false;
    } else {
        std::ifstream in(platform::toPath(path), std::ios::binary);
        if (!in) {
            why = "cannot read " + path;
            return false;
        }
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        if (!validUtf8(text)) text = gbk::toUtf8(text);  // a list saved by Excel in code page 936
        rows = parseCsv(text);
    }
    // Only a file without a single row fails here; a heading row alone passes and yields no
    // customers.
    if (rows.empty()) {
        why = path + " is empty";
        return false;
    }
    std::vector<Column> columns;
    for (const std::string& h : rows[0]) columns.push_back(columnOf(h));
    // At least one heading must be recognised; the columns of the others are ignored.
    if (std::none_of(columns.begin(), columns.end(), [](Column c) { return c != Column::None; })) {
        why = path + " names none of the columns 公司名称, 电话, 移动电话 (手机) in its first row";
        return false;
    }
    out.clear();
    for (std::size_t r = 1; r < rows.size(); ++r) {
        CustomerRow row;
        // line is the 1-based row number, the heading row being 1: rows[1] is row 2.
        row.line = r + 1;
        // Cells past the heading row's width are ignored. With two columns of one kind the first
        // non-empty value wins, since an empty one leaves the field open; a row with none of the
        // three is skipped.
        for (std::size_t c = 0; c < rows[r].size() && c < columns.size(); ++c) {
            const std::string v = trimmed(rows[r][c]);
            if (columns[c] == Column::Company && row.company.empty()) row.company = v;
            if (columns[c] == Column::Telephone && row.telephone.empty()) row.telephone = v;
            if (columns[c] == Column::Mobile && row.mobile.empty()) row.mobile = v;
        }
        if (row.company.empty() && row.telephone.empty() && row.mobile.empty()) continue;
        out.push_back(std::move(row));
    }
    return true;
}

CustomerMatch matchCustomers(Store& store, const std::vector<CustomerRow>& rows) {
    // Every stored row's login ID by each key.
    std::unordered_map<std::string, std::set<std::string>> byMobile, byTelephone, byCompany;
    // Records of every keyword are indexed, and one without a login ID is left out; a key shared
    // by several records holds all their IDs, each once and sorted.
    for (const std::string& k : store.keywords()) {
        for (const ContactRecord& r : store.rows(k)) {
            const std::string& id = r[kLoginId];
            if (id.empty()) continue;
            if (const std::string m = normalisedPhone(r[kMobile]); !m.empty()) byMobile[m].insert(id);
            if (const std::string t = normalisedPhone(r[kTelephone]); !t.empty()) byTelephone[t].insert(id);
            // Stored names are GBK and the list is UTF-8, so names are converted before use as
            // keys; the match is exact, byte for byte.
            if (!r[kCompany].empty()) byCompany[gbk::toUtf8(r[kCompany])].insert(id);
        }
    }
    CustomerMatch out;
    std::set<std::string> seen;
    // seen keeps each login ID in loginIds once across all list rows. A counter grows only for
    // newly taken IDs, so a row whose IDs were taken earlier adds nothing, yet it is not
    // unmatched.
    auto take = [&](const std::set<std::string>& ids, std::size_t& counter) {
        for (const std::string& id : ids)
            if (seen.insert(id).second) {
                ++counter;
                out.loginIds.push_back(id);
            }
    };
    for (const CustomerRow& row : rows) {
        const std::string mobile = normalisedPhone(row.mobile);
        const std::string telephone = normalisedPhone(row.telephone);
        // Keys are tried in the order mobile, telephone, company, and only the first one found is
        // used. A mobile is looked up only among stored mobiles, a telephone only among stored
        // telephones.
        if (auto it = byMobile.find(mobile); !mobile.empty() && it != byMobile.end()) {
            take(it->second, out.counts.byMobile);
        } else if (auto t = byTelephone.find(telephone); !telephone.empty() && t != byTelephone.end()) {
            take(t->second, out.counts.byTelephone);
        } else if (auto c = byCompany.find(row.company); !row.company.empty() && c != byCompany.end()) {
            take(c->second, out.counts.byCompany);
        } else {
            out.unmatched.push_back(row);
        }
    }
    out.counts.marked = out.loginIds.size();
    return out;
}

bool importCustomers(Store& store, const std::string& path, std::vector<std::string>& said, std::string& why) {
    LeadStore* leads = store.leads();
    if (!leads) {
        why = "this store keeps no leads";
        return false;
    }
    if (!leads->mayManageLeads()) {
        why = "marking customers changes everybody's leads: the team's admin imports the customers' list";
        return false;
    }
    std::vector<CustomerRow> rows;
    if (!readCustomerList(path, rows, why)) return false;
    const CustomerMatch m = matchCustomers(store, rows);
    // A failed marking returns with the store's reason and adds no lines to said.
    if (!leads->markCustomers(m.loginIds, why)) return false;
    said.push_back(std::to_string(rows.size()) + " customers read from " + path + "; " +
                   std::to_string(m.counts.marked) + " leads marked 已是客户: " +
                   std::to_string(m.counts.byMobile) + " by mobile number, " +
                   std::to_string(m.counts.byTelephone) + " by telephone number, " +
                   std::to_string(m.counts.byCompany) + " by company name");
    // The summary line comes first, then a header line and one line per unmatched row with its row
    // number and values.
    if (!m.unmatched.empty())
        said.push_back(std::to_string(m.unmatched.size()) + " rows matched no lead:");
    for (const CustomerRow& r : m.unmatched)
        said.push_back("  row " + std::to_string(r.line) + ": " + r.company + " " + r.telephone + " " + r.mobile);
    return true;
}

}  // namespace collector
