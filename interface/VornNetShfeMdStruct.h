// The market-data record of one feed datagram, exactly as the exchange lays it out.
#ifndef VORN_NET_SHFE_MD_STRUCT_H
#define VORN_NET_SHFE_MD_STRUCT_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
// Fixes the byte layout of one record at compile time: one-byte packing removes all padding, and
// the assertions after the struct stop the build if a field's move changes an offset they check or
// the total size. Adding, resizing or reordering a field therefore breaks the match with the wire.
struct VornShfeMdType
{
    uint32_t inst_no;
    char inst_id[16];  // not NUL-terminated when all 16 bytes are used
    uint32_t update_time;
    uint16_t update_milli_sec;
    uint16_t type;
    uint32_t change_no;
    int32_t last_px;
    uint32_t volume;
    int64_t turnover;
    int64_t open_interest;
    int32_t bid1_px;
    uint32_t bid1_vol;
    int32_t bid2_px;
    uint32_t bid2_vol;
    int32_t bid3_px;
    uint32_t bid3_vol;
    int32_t bid4_px;
    uint32_t bid4_vol;
    int32_t bid5_px;
    uint32_t bid5_vol;
    int32_t ask1_px;
    uint32_t ask1_vol;
    int32_t ask2_px;
    uint32_t ask2_vol;
    int32_t ask3_px;
    uint32_t ask3_vol;
    int32_t ask4_px;
    uint32_t ask4_vol;
    int32_t ask5_px;
    uint32_t ask5_vol;
    uint32_t bid_volume;
    // Offset 140 is no multiple of 8, so read it by value; an ordinary int64_t pointer to it would
    // be misaligned.
    int64_t bid_amount;
    uint32_t ask_volume;
    int64_t ask_amount;
    uint32_t max_inst_no;
    bool last_tick_flag;
    // Fills the record from offset 165 to 176 (165 + 11).
    unsigned char reverse[11];
};
#pragma pack(pop)

// Without packing, the padding before bid_amount and ask_amount would make this 184.
static_assert(sizeof(VornShfeMdType) == 176, "the record is 176 bytes on the wire");
static_assert(offsetof(VornShfeMdType, bid_amount) == 140, "bid_amount must not be aligned to 144");
static_assert(offsetof(VornShfeMdType, ask_amount) == 152, "ask_amount must follow ask_volume directly");
static_assert(offsetof(VornShfeMdType, last_tick_flag) == 164, "last_tick_flag must follow max_inst_no directly");
static_assert(sizeof(bool) == 1, "last_tick_flag is one byte on the wire");

#endif
