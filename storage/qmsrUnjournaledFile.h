#pragma once
// A new file that file steps remove unless their change completes. Its commits need no before-images:
// a cut in the middle of one leaves a file the recovery removes, and the file is synced before the
// steps rely on it. The mark lives in the file's attributes, beside those of TqmFileAttribute.

#include "storage/qmsrBufferManager.h"

namespace qm
{

inline constexpr TqmFileAttributes qmUnjournaledFileAttr = TqmFileAttributes(1u << (qmfaReplicationLog + 1));

inline bool qmIsUnjournaled(const TqmBaseFile* aFile)
{
    return aFile->fiAttributes & qmUnjournaledFileAttr;
}

} // namespace qm
