/*
 * Keeps the simulated card's files as a tree below the master file, together with one current file
 * that the lookups relative to a directory start from. Each file owns its children and points back
 * to its parent, which is how Resolve reaches upwards. Lookups return null when nothing fits and
 * leave the current file alone; a caller moves it with SetCurrent. Misuse while building the tree
 * or parsing a path throws std::invalid_argument.
 */
#include "cardsim/FileSystem.h"

#include <functional>
#include <stdexcept>
#include <string>

#include "cardsim/Hex.h"

namespace cardsim {

// The MF starts as the current file, so Current has a file to refer to before the first SELECT. It
// is the one file made here without a parent.
FileSystem::FileSystem() : mf_(std::make_unique<CardFile>()), current_(mf_.get()) {
    mf_->fid = kMfId;
    mf_->isDf = true;
    mf_->dfName = kMfName;
}

// An empty path yields the MF. A path that goes on below an EF yields null.
CardFile* FileSystem::Find(const std::vector<uint16_t>& path) {
    CardFile* file = mf_.get();
    for (uint16_t fid : path) {
        if (!file->isDf) return nullptr;
        file = FindChild(*file, fid);
        if (!file) return nullptr;
    }
    return file;
}

CardFile* FileSystem::FindByName(std::string_view dfName) {
    // Depth first, with a file tested before its children, so the MF is tried first. The lambda
    // calls itself, hence the std::function.
    std::function<CardFile*(CardFile&)> walk = [&](CardFile& f) -> CardFile* {
        if (f.isDf && !f.dfName.empty() && f.dfName == dfName) return &f;
        for (auto& child : f.children) {
            if (CardFile* hit = walk(*child)) return hit;
        }
        return nullptr;
    };
    return walk(*mf_);
}

CardFile* FileSystem::FindChild(const CardFile& df, uint16_t fid) {
    for (const auto& child : df.children) {
        if (child->fid == fid) return child.get();
    }
    return nullptr;
}

CardFile* FileSystem::FindBySfi(const CardFile& df, unsigned sfi) {
    for (const auto& child : df.children) {
        // SFI 0 means "none" and never matches. If two EFs share an SFI, the one added first wins.
        if (!child->isDf && child->sfi != 0 && child->sfi == sfi) return child.get();
    }
    return nullptr;
}

CardFile& FileSystem::AddDf(CardFile& parent, uint16_t fid, std::string dfName) {
    if (!parent.isDf) throw std::invalid_argument("a file can only be added to a DF");
    if (FindChild(parent, fid)) throw std::invalid_argument("file identifier already in use");
    auto df = std::make_unique<CardFile>();
    df->fid = fid;
    df->isDf = true;
    df->dfName = std::move(dfName);
    df->parent = &parent;
    parent.children.push_back(std::move(df));
    // Children sit behind unique_ptr, so this reference, the parent pointers and the current file
    // stay valid when the vector grows.
    return *parent.children.back();
}

CardFile& FileSystem::AddEf(CardFile& parent, uint16_t fid, ByteVector content,
                            AccessBytes access) {
    if (!parent.isDf) throw std::invalid_argument("a file can only be added to a DF");
    if (FindChild(parent, fid)) throw std::invalid_argument("file identifier already in use");
    auto ef = std::make_unique<CardFile>();
    ef->fid = fid;
    ef->content = std::move(content);
    ef->access = access;
    // 0x6001 gets SFI 1; 0x6020 gets 0 and so cannot be reached by SFI.
    ef->sfi = static_cast<unsigned char>(fid & 0x1F);
    ef->parent = &parent;
    parent.children.push_back(std::move(ef));
    return *parent.children.back();
}

// The order decides when an identifier occurs more than once nearby: a child hides the parent or a
// sibling of the same identifier.
CardFile* FileSystem::Resolve(uint16_t fid) {
    CardFile& df = CurrentDf();
    if (CardFile* child = FindChild(df, fid)) return child;
    if (df.fid == fid) return &df;
    if (df.parent) {
        if (df.parent->fid == fid) return df.parent;
        if (CardFile* sibling = FindChild(*df.parent, fid)) return sibling;
    }
    if (fid == kMfId) return mf_.get();
    return nullptr;
}

// Only content bytes count; names and tree overhead are free. CREATE FILE adds the new size to
// this sum before comparing it with the memory limit.
size_t FileSystem::UsedBytes() const {
    std::function<size_t(const CardFile&)> walk = [&](const CardFile& f) {
        size_t total = f.isDf ? 0 : f.content.size();
        for (const auto& child : f.children) total += walk(*child);
        return total;
    };
    return walk(*mf_);
}

std::vector<uint16_t> ParsePath(std::string_view path) {
    std::vector<uint16_t> ids;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (part.size() != 4) throw std::invalid_argument("a path holds 4-digit identifiers");
        const ByteVector bytes = Hex(part);
        const auto id = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
        // Only a leading 3F00 is dropped, because Find already starts at the MF.
        if (!(ids.empty() && id == kMfId)) ids.push_back(id);
        pos = end + 1;
    }
    return ids;
}

}  // namespace cardsim
