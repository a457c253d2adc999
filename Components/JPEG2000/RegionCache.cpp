/*
 * Keeps decoded blocks of one picture on a square grid, keyed by block column and row, and drops
 * the least recently used ones once their bytes pass the budget; FillRegionCache fills that grid
 * one decoded piece at a time. It asks Missing which cells lack blocks, has the source decode one
 * rectangle into a scratch buffer, cuts it into one block per cell and hands each to Add. Find and
 * Add stamp blocks from one clock under the same mutex, so eviction follows use. Each call takes
 * the lock on its own, so Missing and the later Adds are not one atomic step.
 */
#include "Components/JPEG2000/RegionCache.h"
#include "platform/Check.h"

#include <algorithm>
#include <cstring>

namespace pelmora {

TRegionRect TRegionRect::Intersected(const TRegionRect& o) const {
    const int x0 = std::max(X, o.X), y0 = std::max(Y, o.Y);
    const int x1 = std::min(Right(), o.Right()), y1 = std::min(Bottom(), o.Bottom());
    // Touching edges count as no overlap. For example, {0,0,10,10} with {5,5,10,10} gives
    // {5,5,5,5}, but {0,0,10,10} with {10,0,5,5} gives an empty rectangle.
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// The block size is raised to at least 1, so the grid divisions below never divide by zero.
TRegionCache::TRegionCache(int PictureWidth, int PictureHeight, int BlockSize, uint64_t MaxBytes,
                           int Level)
    : FWidth(PictureWidth), FHeight(PictureHeight), FBlock(std::max(BlockSize, 1)),
      FMaxBytes(MaxBytes), FLevel(Level) {}

// Edge cells are clipped to the picture. With width 1000 and block 256, bx 3 gives X 768 and Width
// 232.
TRegionRect TRegionCache::BlockRect(int bx, int by) const {
    return TRegionRect{bx * FBlock, by * FBlock, FBlock, FBlock}.Intersected(
        {0, 0, FWidth, FHeight});
}

std::vector<TRegionBlockPtr> TRegionCache::Find(const TRegionRect& Rect) {
    std::vector<TRegionBlockPtr> found;
    const TRegionRect r = Rect.Intersected({0, 0, FWidth, FHeight});
    if (r.Empty()) return found;
    std::lock_guard lock(FLock);
    // Bottom and Right are exclusive, hence the - 1. After clipping, r is not negative, so the
    // division rounds down to the cell index.
    for (int by = r.Y / FBlock; by <= (r.Bottom() - 1) / FBlock; ++by)
        for (int bx = r.X / FBlock; bx <= (r.Right() - 1) / FBlock; ++bx) {
            auto it = FBlocks.find(Key(bx, by));
            if (it == FBlocks.end()) continue;
            // Each hit takes a fresh clock value, which makes it the newest block for eviction.
            it->second.Used = ++FClock;
            found.push_back(it->second.Block);
        }
    return found;
}

TRegionRect TRegionCache::Missing(const TRegionRect& Rect) const {
    const TRegionRect r = Rect.Intersected({0, 0, FWidth, FHeight});
    if (r.Empty()) return {};
    // bx1 stays -1 when every cell is held.
    int bx0 = INT32_MAX, by0 = INT32_MAX, bx1 = -1, by1 = -1;
    std::lock_guard lock(FLock);
    for (int by = r.Y / FBlock; by <= (r.Bottom() - 1) / FBlock; ++by)
        for (int bx = r.X / FBlock; bx <= (r.Right() - 1) / FBlock; ++bx) {
            if (FBlocks.count(Key(bx, by))) continue;
            bx0 = std::min(bx0, bx), by0 = std::min(by0, by);
            bx1 = std::max(bx1, bx), by1 = std::max(by1, by);
        }
    if (bx1 < 0) return {};
    // This is the bounding box of the missing cells, so it can also take in held cells that lie
    // between them.
    return TRegionRect{bx0 * FBlock, by0 * FBlock, (bx1 - bx0 + 1) * FBlock,
                       (by1 - by0 + 1) * FBlock}
        .Intersected({0, 0, FWidth, FHeight});
}

void TRegionCache::Add(TRegionBlockPtr Block, const TRegionRect& Keep) {
    PELMORA_CHECK(Block && !Block->Rect.Empty(), return );
    // The cell comes from the block's top-left corner, so Rect must start on the grid.
    const int bx = Block->Rect.X / FBlock, by = Block->Rect.Y / FBlock;
    std::lock_guard lock(FLock);
    TEntry& entry = FBlocks[Key(bx, by)];
    // A block replaced in the same cell gives back its bytes first, so FBytes stays the sum of the
    // held blocks.
    if (entry.Block) FBytes -= entry.Block->Bytes();
    FBytes += Block->Bytes();
    entry.Block = std::move(Block);
    entry.Used = ++FClock;
    // Drop the blocks used longest ago, never those the view still wants.
    while (FBytes > FMaxBytes) {
        auto oldest = FBlocks.end();
        for (auto it = FBlocks.begin(); it != FBlocks.end(); ++it) {
            // Any block meeting Keep is spared, and so may the block just added. Once only spared
            // blocks are left, the loop below ends with the cache still over MaxBytes.
            if (!it->second.Block->Rect.Intersected(Keep).Empty()) continue;
            if (oldest == FBlocks.end() || it->second.Used < oldest->second.Used) oldest = it;
        }
        if (oldest == FBlocks.end()) break;
        FBytes -= oldest->second.Block->Bytes();
        FBlocks.erase(oldest);
    }
}

uint64_t TRegionCache::Bytes() const {
    std::lock_guard lock(FLock);
    return FBytes;
}

size_t TRegionCache::Count() const {
    std::lock_guard lock(FLock);
    return FBlocks.size();
}

TRegionStep FillRegionCache(TRegionSource& Source, TRegionCache& Cache, const TRegionRect& Wanted,
                            const TRegionRect& First, uint64_t MaxPixels, std::stop_token Stop,
                            bool* Damaged) {
    if (Stop.stop_requested()) return TRegionStep::Cancelled;
    const int block = Cache.BlockSize();
    const TRegionRect picture{0, 0, Cache.PictureWidth(), Cache.PictureHeight()};
    const TRegionRect wanted = Wanted.Intersected(picture);
    // The cells meeting First come first; the rest of Wanted is looked at only when all of them
    // are held.
    TRegionRect area = Cache.Missing(First.Intersected(wanted));
    if (area.Empty()) area = Cache.Missing(wanted);
    if (area.Empty()) return TRegionStep::Idle;
    // The first row of missing blocks, then the rows below it that miss the
    // same columns, as far as MaxPixels allows: an L-shaped gap (after a move
    // on both axes) becomes two rectangles rather than one that decodes again
    // what is held.
    const TRegionRect inWanted = area.Intersected(wanted);
    const int firstRow = inWanted.Y / block * block;
    // A one-pixel-high strip yields that block row's missing span at full block height.
    TRegionRect piece = Cache.Missing({inWanted.X, firstRow, inWanted.Width, 1});
    for (int y = piece.Bottom(); y < inWanted.Bottom(); y += block) {
        const TRegionRect next = Cache.Missing({inWanted.X, y, inWanted.Width, 1});
        // Growing stops at the first row whose missing columns differ.
        if (next.X != piece.X || next.Width != piece.Width) break;
        const TRegionRect grown{piece.X, piece.Y, piece.Width, next.Bottom() - piece.Y};
        if (uint64_t(grown.Width) * uint64_t(grown.Height) > MaxPixels) break;
        piece = grown;
    }
    // A single row of blocks wider than allowed is taken in parts.
    const uint64_t rowPixels = uint64_t(piece.Height) * uint64_t(block);
    // For example, MaxPixels 1000000, height 512 and block 256 give 131072 pixels per column of
    // blocks, 7 columns, and at most 1792 pixels of width. At least one column is always taken.
    const int columns = int(std::max<uint64_t>(1, MaxPixels / std::max<uint64_t>(rowPixels, 1)));
    piece.Width = std::min(piece.Width, columns * block);
    piece = piece.Intersected(picture);

    TPageBuffer pixels(size_t(piece.Width) * size_t(piece.Height) * 3);
    const ptrdiff_t stride = ptrdiff_t(piece.Width) * 3;
    const TRegionStatus status = Source.Decode(piece, pixels.data(), stride, Stop, Cache.Level());
    if (status == TRegionStatus::Cancelled) return TRegionStep::Cancelled;
    if (status == TRegionStatus::Failed) return TRegionStep::Failed;
    // An Incomplete decode is still stored, with its blocks marked damaged.
    const bool damaged = status == TRegionStatus::Incomplete;
    if (Damaged) *Damaged = damaged;
    for (int by = piece.Y / block; by * block < piece.Bottom(); ++by)
        for (int bx = piece.X / block; bx * block < piece.Right(); ++bx) {
            auto b = std::make_shared<TRegionBlock>();
            b->Rect = Cache.BlockRect(bx, by);
            b->Damaged = damaged;
            b->Bgr.resize(size_t(b->Rect.Width) * size_t(b->Rect.Height) * 3);
            // Rows are copied one at a time because a block's stride is narrower than the piece's.
            for (int y = 0; y < b->Rect.Height; ++y)
                std::memcpy(b->Bgr.data() + size_t(y) * size_t(b->Stride()),
                            pixels.data() + size_t(b->Rect.Y - piece.Y + y) * size_t(stride) +
                                size_t(b->Rect.X - piece.X) * 3,
                            size_t(b->Stride()));
            // Wanted is passed as Keep, so eviction spares the blocks the view still needs.
            Cache.Add(std::move(b), wanted);
        }
    return TRegionStep::Decoded;
}

} // namespace pelmora
