/*
 * Prints a market-data record as a table line, a csv row or a json object. The csv and json forms
 * walk one table of field descriptions, kFields, which also supplies the csv header, so columns,
 * keys and values stay in the same order. The table form picks a few fields by hand and has a
 * header of its own with matching widths. The variants with a receive time write a prefix and then
 * reuse the same record writers. Output is appended to the caller's string, which is never cleared
 * here, so many records can share one buffer.
 */
#include "core/feed/RecordFormat.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vornmd
{
namespace
{

// Selects how a field is read and printed. The number kinds, with Flag, go to AppendNumber, Bytes
// to AppendHex and Text to InstrumentText. A new kind without a case in AppendNumber would fall to
// its default and print a single byte.
enum class EKind
{
    U16,
    U32,
    I32,
    I64,
    Text,
    Flag,
    Bytes,
};

// One row per record field. Only AppendHex uses size; for numbers the width read follows from
// kind.
struct SField
{
    const char* name;
    size_t offset;
    size_t size;
    EKind kind;
};

// Name, offset and size come from the struct itself, so they cannot drift from its layout. The
// kind is written by hand and must match the field's type, since nothing here compares it with the
// size.
#define VORNMD_FIELD(field, kind)                                                                                      \
    {                                                                                                                  \
#field, offsetof(VornShfeMdType, field), sizeof(VornShfeMdType::field), EKind::kind                            \
    }

// The record's fields in their order on the wire; csv columns and json keys are these names.
constexpr SField kFields[] = {
    VORNMD_FIELD(inst_no, U32),          VORNMD_FIELD(inst_id, Text),    VORNMD_FIELD(update_time, U32),
    VORNMD_FIELD(update_milli_sec, U16), VORNMD_FIELD(type, U16),        VORNMD_FIELD(change_no, U32),
    VORNMD_FIELD(last_px, I32),          VORNMD_FIELD(volume, U32),      VORNMD_FIELD(turnover, I64),
    VORNMD_FIELD(open_interest, I64),    VORNMD_FIELD(bid1_px, I32),     VORNMD_FIELD(bid1_vol, U32),
    VORNMD_FIELD(bid2_px, I32),          VORNMD_FIELD(bid2_vol, U32),    VORNMD_FIELD(bid3_px, I32),
    VORNMD_FIELD(bid3_vol, U32),         VORNMD_FIELD(bid4_px, I32),     VORNMD_FIELD(bid4_vol, U32),
    VORNMD_FIELD(bid5_px, I32),          VORNMD_FIELD(bid5_vol, U32),    VORNMD_FIELD(ask1_px, I32),
    VORNMD_FIELD(ask1_vol, U32),         VORNMD_FIELD(ask2_px, I32),     VORNMD_FIELD(ask2_vol, U32),
    VORNMD_FIELD(ask3_px, I32),          VORNMD_FIELD(ask3_vol, U32),    VORNMD_FIELD(ask4_px, I32),
    VORNMD_FIELD(ask4_vol, U32),         VORNMD_FIELD(ask5_px, I32),     VORNMD_FIELD(ask5_vol, U32),
    VORNMD_FIELD(bid_volume, U32),       VORNMD_FIELD(bid_amount, I64),  VORNMD_FIELD(ask_volume, U32),
    VORNMD_FIELD(ask_amount, I64),       VORNMD_FIELD(max_inst_no, U32), VORNMD_FIELD(last_tick_flag, Flag),
    VORNMD_FIELD(reverse, Bytes),
};

#undef VORNMD_FIELD

// Copies the bytes out, so the field's address needs no particular alignment. The caller must
// choose a T that fits the field at that offset.
template <typename T>
T Load(const VornShfeMdType& record, size_t offset) noexcept
{
    T value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof(value));
    return value;
}

void AppendNumber(const SField& field, const VornShfeMdType& record, std::string& out)
{
    // The longest number is the lowest int64_t, 20 characters with its sign, so 32 leaves room for
    // the NUL.
    char text[32];
    switch (field.kind)
    {
        case EKind::U16:
            std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(Load<uint16_t>(record, field.offset)));
            break;
        case EKind::U32:
            std::snprintf(text, sizeof(text), "%" PRIu32, Load<uint32_t>(record, field.offset));
            break;
        case EKind::I32:
            std::snprintf(text, sizeof(text), "%" PRId32, Load<int32_t>(record, field.offset));
            break;
        case EKind::I64:
            std::snprintf(text, sizeof(text), "%" PRId64, Load<int64_t>(record, field.offset));
            break;
        default:
            // the flag byte is read as a byte: any value other than 0 and 1 would be undefined as a bool
            std::snprintf(text, sizeof(text), "%u", static_cast<unsigned>(Load<uint8_t>(record, field.offset)));
            break;
    }
    out += text;
}

void AppendHex(const SField& field, const VornShfeMdType& record, std::string& out)
{
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record) + field.offset;
    // Every byte is printed, zeros too, so the text is always twice field.size characters long.
    for (size_t i = 0; i < field.size; ++i)
    {
        // High half first: the byte 0x3f gives "3f".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xf];
    }
}

// csv text never needs quoting: the separator, quotes, backslashes and unprintable bytes become \xHH
void AppendCsvText(const std::string& text, std::string& out)
{
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == ',' || c == '"' || c == '\\')
        {
            // An escape is four characters and a NUL; a comma becomes \x2c. Escaping the backslash
            // itself keeps a literal \x2c in the text distinct from an escaped comma.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            out += escaped;
        }
        else
        {
            out += c;
        }
    }
}

// bytes above 0x7f are taken as Latin-1, so that any record gives valid json
void AppendJsonText(const std::string& text, std::string& out)
{
    out += '"';
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (byte < 0x20 || byte > 0x7e)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
            out += escaped;
        }
        else
        {
            out += c;
        }
    }
    out += '"';
}

void AppendCsv(const VornShfeMdType& record, std::string& out)
{
    bool first = true;
    for (const SField& field : kFields)
    {
        if (!first)
        {
            out += ',';
        }
        first = false;
        // InstrumentText reads inst_id and not the row's offset, so a second Text row would print
        // the instrument again.
        if (field.kind == EKind::Text)
        {
            AppendCsvText(InstrumentText(record), out);
        }
        else if (field.kind == EKind::Bytes)
        {
            AppendHex(field, record, out);
        }
        else
        {
            AppendNumber(field, record, out);
        }
    }
}

void AppendJson(const VornShfeMdType& record, std::string& out)
{
    out += '{';
    bool first = true;
    for (const SField& field : kFields)
    {
        // The opening quote of the key carries the comma for every member but the first, so no
        // comma trails before the closing brace.
        out += first ? "\"" : ",\"";
        first = false;
        out += field.name;
        out += "\":";
        if (field.kind == EKind::Text)
        {
            AppendJsonText(InstrumentText(record), out);
        }
        else if (field.kind == EKind::Bytes)
        {
            out += '"';
            AppendHex(field, record, out);
            out += '"';
        }
        else
        {
            AppendNumber(field, record, out);
        }
    }
    out += '}';
}

void AppendTable(const VornShfeMdType& record, std::string& out)
{
    std::string id;
    // Escaped as for csv, so control bytes in the identifier cannot break the line or its columns.
    AppendCsvText(InstrumentText(record), id);
    // The worst case fits: 16 escaped bytes take 64 characters, and the other columns at their
    // widest bring the line to 155, plus the NUL.
    char line[160];
    // The zero padding restores digits that an integer time loses: 90005 with 7 milliseconds
    // prints as 090005.007.
    std::snprintf(line, sizeof(line),
                  "%-16s %11" PRId32 " %11" PRId32 " x %-6" PRIu32 " %11" PRId32 " x %-6" PRIu32 " %10" PRIu32
                  "  %06" PRIu32 ".%03u",
                  id.c_str(), record.last_px, record.bid1_px, record.bid1_vol, record.ask1_px, record.ask1_vol,
                  record.volume, record.update_time, static_cast<unsigned>(record.update_milli_sec));
    out += line;
}

constexpr int64_t kNsPerSecondHere = 1000000000;

}  // namespace

// Matches the lower-case names exactly; format is left untouched when the result is false.
bool ParseRecordFormat(const std::string& text, ERecordFormat& format) noexcept
{
    if (text == "table")
    {
        format = ERecordFormat::Table;
    }
    else if (text == "csv")
    {
        format = ERecordFormat::Csv;
    }
    else if (text == "json")
    {
        format = ERecordFormat::Json;
    }
    else
    {
        return false;
    }
    return true;
}

std::string RecordHeader(ERecordFormat format)
{
    std::string header;
    if (format == ERecordFormat::Csv)
    {
        for (const SField& field : kFields)
        {
            if (!header.empty())
            {
                header += ',';
            }
            header += field.name;
        }
    }
    else if (format == ERecordFormat::Table)
    {
        char line[160];
        // The widths repeat those in AppendTable, and the three spaces before each "vol" stand
        // over its " x ". A change to one format string needs the same change in the other.
        std::snprintf(line, sizeof(line), "%-16s %11s %11s   %-6s %11s   %-6s %10s  %s", "instrument", "last", "bid1",
                      "vol", "ask1", "vol", "volume", "time");
        header = line;
    }
    return header;
}

void AppendRecord(ERecordFormat format, const VornShfeMdType& record, std::string& out)
{
    switch (format)
    {
        case ERecordFormat::Table:
            AppendTable(record, out);
            break;
        case ERecordFormat::Csv:
            AppendCsv(record, out);
            break;
        case ERecordFormat::Json:
            AppendJson(record, out);
            break;
    }
    out += '\n';
}

std::string RecordHeaderWithTime(ERecordFormat format)
{
    switch (format)
    {
        case ERecordFormat::Csv:
            return "rx_time_ns,rx_source," + RecordHeader(format);
        case ERecordFormat::Table:
        {
            char line[64];
            // 18 is the length of HH:MM:SS with nine decimals, and both widths match the prefix
            // that AppendRecordWithTime writes.
            std::snprintf(line, sizeof(line), "%-18s %-13s ", "received (UTC)", "source");
            return line + RecordHeader(format);
        }
        case ERecordFormat::Json:
            break;
    }
    return "";
}

void AppendRecordWithTime(ERecordFormat format, const VornShfeMdType& record, int64_t timeNs, const char* source,
                          std::string& out)
{
    // The source is written unescaped, so it must hold no comma, quote or backslash. In json the
    // fixed text and the longest timestamp take 50 characters, which leaves 45 for the source
    // before snprintf would cut the prefix.
    char prefix[96];
    switch (format)
    {
        case ERecordFormat::Csv:
            std::snprintf(prefix, sizeof(prefix), "%" PRId64 ",%s,", timeNs, source);
            out += prefix;
            AppendCsv(record, out);
            break;
        case ERecordFormat::Table:
        {
            // Epoch time counts 86400 seconds to every day, so the remainder is the UTC time of
            // day. For example, 3661000000005 ns gives 3661 seconds, printed as
            // 01:01:01.000000005.
            const int64_t ofDay = timeNs % (86400 * kNsPerSecondHere);
            const int64_t seconds = ofDay / kNsPerSecondHere;
            std::snprintf(prefix, sizeof(prefix), "%02d:%02d:%02d.%09d %-13s ", static_cast<int>(seconds / 3600),
                          static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                          static_cast<int>(ofDay % kNsPerSecondHere), source);
            out += prefix;
            AppendTable(record, out);
            break;
        }
        case ERecordFormat::Json:
        {
            std::snprintf(prefix, sizeof(prefix), "{\"rx_time_ns\":%" PRId64 ",\"rx_source\":\"%s\",", timeNs, source);
            out += prefix;
            // Taken after the prefix, because out may already hold earlier records.
            const size_t at = out.size();
            AppendJson(record, out);
            // The prefix ends in a comma, so without this brace the record's members continue the
            // same object, and the record's closing brace ends it.
            out.erase(at, 1);  // the record's own opening brace
            break;
        }
    }
    out += '\n';
}

std::string InstrumentText(const VornShfeMdType& record)
{
    // strnlen stops at the field's end, since an identifier that fills all of inst_id has no NUL.
    return std::string(record.inst_id, strnlen(record.inst_id, sizeof(record.inst_id)));
}

}  // namespace vornmd
