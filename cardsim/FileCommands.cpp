#include <algorithm>
#include <string>

#include "cardsim/Card.h"
#include "cardsim/Commands.h"

namespace cardsim {

namespace {

constexpr unsigned char kIns_Select = 0xA4;
constexpr unsigned char kIns_ReadBinary = 0xB0;
constexpr unsigned char kIns_UpdateBinary = 0xD6;
constexpr unsigned char kIns_CreateFile = 0xE0;
constexpr unsigned char kSelectById = 0x00;
constexpr unsigned char kSelectByName = 0x04;
constexpr unsigned char kFileTypeDf = 0x38;
constexpr unsigned char kFileTypeTransparent = 0x01;
constexpr size_t kCreateFileDataLength = 10;

void AppendTlv(unsigned char tag, const ByteVector& value, ByteVector& out) {
    out.push_back(tag);
    out.push_back(static_cast<unsigned char>(value.size()));
    AppendBytes(value, out);
}

ByteVector FileName(const CardFile& file) {
    if (!file.dfName.empty()) return ByteVector(file.dfName.begin(), file.dfName.end());
    return {static_cast<unsigned char>(file.fid >> 8), static_cast<unsigned char>(file.fid)};
}

// 6F L 82 01 type 80 02 size 83 02 fid ...: the size lands at bytes 7 and 8, where the module
// reads it; kNameFirst puts a DF name object 84 L name in front of the template.
ByteVector BuildFci(const CardFile& file, FciStyle style) {
    const size_t size = file.isDf ? 0 : file.content.size();
    ByteVector inner;
    AppendTlv(0x82, {file.isDf ? kFileTypeDf : kFileTypeTransparent}, inner);
    AppendTlv(0x80, {static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)},
              inner);
    AppendTlv(0x83,
              {static_cast<unsigned char>(file.fid >> 8), static_cast<unsigned char>(file.fid)},
              inner);
    if (!file.isDf) AppendTlv(0x86, ByteVector(file.access.begin(), file.access.end()), inner);
    if (file.isDf && !file.dfName.empty() && style == FciStyle::kTemplate) {
        AppendTlv(0x84, FileName(file), inner);
    }
    ByteVector fci;
    if (style == FciStyle::kNameFirst) AppendTlv(0x84, FileName(file), fci);
    AppendTlv(0x6F, inner, fci);
    return fci;
}

Response Select(Card& card, const Apdu& apdu) {
    if (apdu.p2 != 0x00) return Response::Status(sw::kWrongP1P2);
    CardFile* file = nullptr;
    if (apdu.p1 == kSelectById) {
        if (apdu.data.size() != 2) return Response::Status(sw::kWrongLength);
        file = card.Files().Resolve(static_cast<uint16_t>((apdu.data[0] << 8) | apdu.data[1]));
    } else if (apdu.p1 == kSelectByName) {
        if (apdu.data.empty()) return Response::Status(sw::kWrongLength);
        file = card.Files().FindByName(std::string(apdu.data.begin(), apdu.data.end()));
    } else {
        return Response::Status(sw::kWrongP1P2);
    }
    if (!file) return Response::Status(sw::kFileNotFound);
    card.Files().SetCurrent(*file);
    return Response::Ok(BuildFci(*file, card.Settings().fciStyle));
}

// P1 bit 8 set: P1 = 80 | SFI picks an EF of the current DF (SFI 0: the current EF) and P2 is
// the offset in it; otherwise P1-P2 is a 15-bit offset in the current EF.
struct Target {
    CardFile* file = nullptr;
    size_t offset = 0;
    uint16_t sw = 0;
};

Target Address(Card& card, const Apdu& apdu) {
    FileSystem& files = card.Files();
    Target t;
    if (apdu.p1 & 0x80) {
        if (apdu.p1 & 0x60) return Target{nullptr, 0, sw::kWrongP1P2};
        const unsigned sfi = apdu.p1 & 0x1F;
        t.file = sfi ? files.FindBySfi(files.CurrentDf(), sfi)
                     : (files.Current().isDf ? nullptr : &files.Current());
        if (!t.file) return Target{nullptr, 0, sfi ? sw::kFileNotFound : sw::kNoCurrentEf};
        files.SetCurrent(*t.file);
        t.offset = apdu.p2;
    } else {
        if (files.Current().isDf) return Target{nullptr, 0, sw::kNoCurrentEf};
        t.file = &files.Current();
        t.offset = apdu.P1P2();
    }
    return t;
}

Response ReadBinary(Card& card, const Apdu& apdu) {
    if (!apdu.data.empty()) return Response::Status(sw::kWrongLength);
    const Target t = Address(card, apdu);
    if (!t.file) return Response::Status(t.sw);
    if (!card.Allows(t.file->access[0])) return Response::Status(sw::kSecurityNotSatisfied);
    const ByteVector& content = t.file->content;
    if (t.offset >= content.size()) return Response::Status(sw::kWrongOffset);
    // Asked for more than the file holds from there: the card hands out what there is.
    const size_t n = std::min(apdu.le.value_or(256), content.size() - t.offset);
    const auto from = content.begin() + static_cast<long>(t.offset);
    return Response::Ok(ByteVector(from, from + static_cast<long>(n)));
}

Response UpdateBinary(Card& card, const Apdu& apdu) {
    if (apdu.data.empty()) return Response::Status(sw::kWrongLength);
    const Target t = Address(card, apdu);
    if (!t.file) return Response::Status(t.sw);
    if (!card.Allows(t.file->access[1])) return Response::Status(sw::kSecurityNotSatisfied);
    ByteVector& content = t.file->content;
    // A write that does not fit is refused whole; nothing of it reaches the file.
    if (t.offset >= content.size() || apdu.data.size() > content.size() - t.offset) {
        return Response::Status(sw::kWrongOffset);
    }
    std::copy(apdu.data.begin(), apdu.data.end(), content.begin() + static_cast<long>(t.offset));
    return Response::Ok();
}

// 90 E0 01 00 0A: 01 (a transparent EF), identifier, size, five access bytes; the EF is made
// in the current DF and becomes the current file.
Response CreateFile(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0x01 || apdu.p2 != 0x00) return Response::Status(sw::kWrongP1P2);
    if (apdu.data.size() != kCreateFileDataLength) return Response::Status(sw::kWrongLength);
    const ByteVector& d = apdu.data;
    if (d[0] != kFileTypeTransparent) return Response::Status(sw::kWrongData);
    const auto fid = static_cast<uint16_t>((d[1] << 8) | d[2]);
    const size_t size = static_cast<size_t>((d[3] << 8) | d[4]);
    FileSystem& files = card.Files();
    CardFile& df = files.CurrentDf();
    if (fid == kMfId || fid == df.fid || files.FindChild(df, fid)) {
        return Response::Status(sw::kFileExists);
    }
    if (files.UsedBytes() + size > card.Settings().memorySize) {
        return Response::Status(sw::kNotEnoughMemory);
    }
    AccessBytes access{};
    std::copy(d.begin() + 5, d.end(), access.begin());
    files.SetCurrent(files.AddEf(df, fid, ByteVector(size, 0x00), access));
    return Response::Ok();
}

}  // namespace

void RegisterFileCommands(CommandTable& table) {
    table.Set(0x00, kIns_Select, Select);
    table.Set(0x00, kIns_ReadBinary, ReadBinary);
    table.Set(0x00, kIns_UpdateBinary, UpdateBinary);
    table.Set(0x90, kIns_CreateFile, CreateFile);
}

}  // namespace cardsim
