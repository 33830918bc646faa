/*
 * Simulates a market-data feed from one seeded random sequence. Init validates the identifiers and
 * gives each instrument a product profile and a starting state. Next then picks an instrument,
 * moves its price and counters with Step, advances the shared clock and writes a record, whose
 * book comes from FillBook. Init must have returned 0 before Next, which draws an index below the
 * number of instruments and so needs at least one. All draws come from the one generator, so
 * adding, removing or reordering a draw changes the records that follow for a given seed.
 */
#include "core/feed/RecordGenerator.h"

#include <strings.h>

#include <cctype>
#include <cstddef>
#include <cstring>

namespace vornmd
{
namespace
{

// Prices are in hundredths of the currency unit; the multiplier is the contract size.
struct SProduct
{
    const char* prefix;
    int32_t tick;
    int32_t startPx;
    int32_t multiplier;
};

constexpr SProduct kProducts[] = {
    {"cu", 1000, 7500000, 5},  {"al", 500, 2000000, 5},   {"zn", 500, 2400000, 5}, {"pb", 500, 1700000, 5},
    {"ni", 1000, 13000000, 1}, {"sn", 1000, 25000000, 1}, {"au", 2, 62000, 1000},  {"ag", 100, 750000, 15},
    {"rb", 100, 350000, 10},   {"hc", 100, 360000, 10},   {"ss", 500, 1400000, 5}, {"fu", 100, 300000, 10},
    {"bu", 200, 350000, 10},   {"ru", 500, 1500000, 10},  {"sp", 200, 600000, 10}, {"wr", 100, 400000, 10},
};
// For identifiers whose leading letters match no product; the empty prefix is never compared.
constexpr SProduct kOtherProduct = {"", 100, 500000, 10};

constexpr uint64_t kSessionStartMs = 9ULL * 3600 * 1000;
constexpr uint32_t kMaxStepMs = 250;
constexpr int32_t kFloorTicks = 10;
constexpr int kLevels = 5;
// Distance from one book level to the next. FillBook uses it for prices and volumes on both sides,
// so the levels of bid and ask must all be spaced alike in the record.
constexpr size_t kLevelStride = offsetof(VornShfeMdType, bid2_px) - offsetof(VornShfeMdType, bid1_px);

const SProduct& ProductOf(const std::string& id) noexcept
{
    size_t letters = 0;
    while (letters < id.size() && std::isalpha(static_cast<unsigned char>(id[letters])) != 0)
    {
        ++letters;
    }
    for (const SProduct& product : kProducts)
    {
        // The whole run of leading letters must equal the prefix, in either case: "cu2502" and
        // "CU2502" both find cu, while "cux1" and "2502" get kOtherProduct.
        if (letters == std::strlen(product.prefix) && strncasecmp(id.c_str(), product.prefix, letters) == 0)
        {
            return product;
        }
    }
    return kOtherProduct;
}

bool ValidId(const std::string& id) noexcept
{
    // An identifier may fill the field completely, and then no NUL follows it.
    if (id.empty() || id.size() > sizeof(VornShfeMdType::inst_id))
    {
        return false;
    }
    for (const char c : id)
    {
        if (std::isgraph(static_cast<unsigned char>(c)) == 0)
        {
            return false;
        }
    }
    return true;
}

template <typename T>
void Store(VornShfeMdType& record, size_t offset, T value) noexcept
{
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &value, sizeof(value));
}

}  // namespace

const std::vector<std::string>& DefaultInstruments()
{
    static const std::vector<std::string> instruments = {"cu2502", "al2502", "zn2502", "au2502", "ag2502", "rb2505"};
    return instruments;
}

int32_t CRecordGenerator::Init(uint64_t seed, const std::vector<std::string>& instruments, std::string& error)
{
    if (instruments.empty() || instruments.size() > kMaxInstruments)
    {
        error = "give between 1 and " + std::to_string(kMaxInstruments) + " instruments";
        return -1;
    }
    m_random = CRandom(seed);
    m_instruments.clear();
    m_clockMs = kSessionStartMs;
    for (const std::string& id : instruments)
    {
        if (!ValidId(id))
        {
            error = "instrument \"" + id + "\" must be 1 to 16 printable characters without spaces";
            return -1;
        }
        for (const SInstrument& other : m_instruments)
        {
            // Bounded by the field because a full identifier has no NUL. The comparison respects
            // case, so "cu2502" and "CU2502" count as two instruments.
            if (std::strncmp(other.id, id.c_str(), sizeof(other.id)) == 0)
            {
                error = "instrument " + id + " is given twice";
                return -1;
            }
        }
        const SProduct& product = ProductOf(id);
        // Zeroed first, which pads a short id with NULs and starts volume, turnover and changeNo
        // at 0.
        SInstrument instrument{};
        std::memcpy(instrument.id, id.data(), id.size());
        instrument.tick = product.tick;
        instrument.multiplier = product.multiplier;
        // Offsets the start by -20 to 20 ticks: cu, with tick 1000, begins between 7480000 and
        // 7520000. The cast comes before the subtraction, which would wrap in unsigned arithmetic.
        instrument.lastPx = product.startPx + product.tick * (static_cast<int32_t>(m_random.Below(41)) - 20);
        instrument.openInterest = 50000 + m_random.Below(100000);
        m_instruments.push_back(instrument);
    }
    return 0;
}

void CRecordGenerator::Step(SInstrument& instrument) noexcept
{
    const uint32_t draw = m_random.Below(100);
    // Symmetric, so the walk has no drift: of 100 draws, 5 give -2, 25 give -1, 40 give 0, 25 give
    // 1 and 5 give 2.
    const int32_t move = draw < 5 ? -2 : draw < 30 ? -1 : draw < 70 ? 0 : draw < 95 ? 1 : 2;
    int32_t px = instrument.lastPx + move * instrument.tick;
    // Reflects a step that would go below 10 ticks: from 10, a move of -1 leads to 11. The lowest
    // bid lies at most 5 ticks under the last price, so the whole book stays above zero.
    if (px < kFloorTicks * instrument.tick)
    {
        px = instrument.lastPx - move * instrument.tick;
    }
    const uint32_t quantity = 1 + m_random.Below(20);
    instrument.lastPx = px;
    instrument.volume += quantity;
    // Widened before multiplying: one au trade of 20 at 62000 already adds 62000 * 20 * 1000 =
    // 1240000000, over half the int32_t range.
    instrument.turnover += static_cast<int64_t>(px) * quantity * instrument.multiplier;
    // Falls, stays or rises by the traded quantity; the signed cast makes the -1 possible. Unlike
    // volume, this figure can go down, hence the floor at 0.
    instrument.openInterest += (static_cast<int64_t>(m_random.Below(3)) - 1) * quantity;
    if (instrument.openInterest < 0)
    {
        instrument.openInterest = 0;
    }
    ++instrument.changeNo;
}

void CRecordGenerator::FillBook(const SInstrument& instrument, VornShfeMdType& record) noexcept
{
    // the last trade stands at the bid or at the ask, and the spread is one tick
    const int32_t bid1 = m_random.Below(2) == 0 ? instrument.lastPx : instrument.lastPx - instrument.tick;
    // With a last price of 7500000 and a tick of 1000, the book opens at 7500000/7501000 or
    // 7499000/7500000. Deeper levels move one tick further apart on each side, so bid and ask
    // never cross.
    const int32_t ask1 = bid1 + instrument.tick;
    uint32_t bidVolume = 0;
    uint32_t askVolume = 0;
    int64_t bidAmount = 0;
    int64_t askAmount = 0;
    for (int level = 0; level < kLevels; ++level)
    {
        const int32_t bidPx = bid1 - level * instrument.tick;
        const int32_t askPx = ask1 + level * instrument.tick;
        // Separate statements fix the order of the two draws, which the same seed needs to give
        // the same book.
        const uint32_t bidVol = 1 + m_random.Below(200);
        const uint32_t askVol = 1 + m_random.Below(200);
        const size_t step = static_cast<size_t>(level) * kLevelStride;
        Store(record, offsetof(VornShfeMdType, bid1_px) + step, bidPx);
        Store(record, offsetof(VornShfeMdType, bid1_vol) + step, bidVol);
        Store(record, offsetof(VornShfeMdType, ask1_px) + step, askPx);
        Store(record, offsetof(VornShfeMdType, ask1_vol) + step, askVol);
        bidVolume += bidVol;
        askVolume += askVol;
        bidAmount += static_cast<int64_t>(bidPx) * bidVol;
        askAmount += static_cast<int64_t>(askPx) * askVol;
    }
    record.bid_volume = bidVolume;
    record.bid_amount = bidAmount;
    record.ask_volume = askVolume;
    record.ask_amount = askAmount;
}

void CRecordGenerator::Next(bool lastTick, VornShfeMdType& record) noexcept
{
    const uint32_t index = m_random.Below(static_cast<uint32_t>(m_instruments.size()));
    SInstrument& instrument = m_instruments[index];
    Step(instrument);
    // Advances by 1 to 250 ms, so no two records share a clock value.
    m_clockMs += 1 + m_random.Below(kMaxStepMs);

    // Clears what is not set below, such as reverse, so that equal seeds give equal bytes.
    std::memset(&record, 0, sizeof(record));
    // Numbered from 1, so inst_no runs up to max_inst_no.
    record.inst_no = index + 1;
    std::memcpy(record.inst_id, instrument.id, sizeof(record.inst_id));
    const uint64_t secondOfDay = (m_clockMs / 1000) % 86400;
    // Packs the time as decimal HHMMSS: 32465 seconds gives 90000 + 100 + 5 = 90105, that is
    // 09:01:05. It wraps to 0 at midnight while m_clockMs keeps rising.
    record.update_time =
        static_cast<uint32_t>(secondOfDay / 3600 * 10000 + secondOfDay / 60 % 60 * 100 + secondOfDay % 60);
    record.update_milli_sec = static_cast<uint16_t>(m_clockMs % 1000);
    record.change_no = instrument.changeNo;
    record.last_px = instrument.lastPx;
    record.volume = instrument.volume;
    record.turnover = instrument.turnover;
    record.open_interest = instrument.openInterest;
    FillBook(instrument, record);
    record.max_inst_no = static_cast<uint32_t>(m_instruments.size());
    record.last_tick_flag = lastTick;
}

}  // namespace vornmd
