#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channel/ByteVector.h"

namespace cardsim {

// The access bytes of an EF, as the last five bytes of CREATE FILE carry them: [0] reading,
// [1] updating, [2] and [3] the card's further file operations, [4] reserved. 00 allows the
// operation always, FF never, any other value once the user PIN is verified.
using AccessBytes = std::array<unsigned char, 5>;
inline constexpr AccessBytes kPublicAccess{0x00, 0x00, 0x11, 0x11, 0xFF};
inline constexpr AccessBytes kPrivateAccess{0x11, 0x11, 0x11, 0x11, 0xFF};

inline constexpr uint16_t kMfId = 0x3F00;
inline constexpr const char* kMfName = "Master.File";

// One DF or transparent EF. An EF has a fixed size, its content is that many bytes.
struct CardFile {
    uint16_t fid = 0;
    bool isDf = false;
    std::string dfName;
    ByteVector content;
    AccessBytes access = kPublicAccess;
    // Short file identifier (1 to 30), 0 when the EF has none.
    unsigned char sfi = 0;
    // A deactivated EF (a key file that holds no key): ACTIVATE answers 6283 for it.
    bool deactivated = false;
    CardFile* parent = nullptr;
    std::vector<std::unique_ptr<CardFile>> children;
};

// The card's file tree under the master file, and the current file. Not thread-safe: the card
// serialises every use.
class FileSystem {
  public:
    FileSystem();

    CardFile& Mf() { return *mf_; }
    const CardFile& Mf() const { return *mf_; }

    // A file by its identifiers below the MF ("5015 6001" as {0x5015, 0x6001}); null if absent.
    CardFile* Find(const std::vector<uint16_t>& path);
    CardFile* FindByName(std::string_view dfName);
    CardFile* FindChild(const CardFile& df, uint16_t fid);
    CardFile* FindBySfi(const CardFile& df, unsigned sfi);

    // Adds a DF or an EF; throws std::invalid_argument when the identifier is taken or the
    // parent is no DF. An EF's SFI defaults to its identifier's low five bits.
    CardFile& AddDf(CardFile& parent, uint16_t fid, std::string dfName = {});
    CardFile& AddEf(CardFile& parent, uint16_t fid, ByteVector content,
                    AccessBytes access = kPublicAccess);

    // SELECT by identifier from the current DF: its children, itself, its parent, the parent's
    // children and the MF are reachable, as on the card family.
    CardFile* Resolve(uint16_t fid);

    CardFile& Current() { return *current_; }
    void SetCurrent(CardFile& file) { current_ = &file; }
    CardFile& CurrentDf() { return current_->isDf ? *current_ : *current_->parent; }

    // Bytes taken by EF content, for the card's memory limit.
    size_t UsedBytes() const;

  private:
    std::unique_ptr<CardFile> mf_;
    CardFile* current_;
};

// "5015/6001" or "3F00/5015/6001" (the MF is implied) as a list of identifiers.
std::vector<uint16_t> ParsePath(std::string_view path);

}  // namespace cardsim
