#pragma once
// Start and stop of the storage units, reference-counted: the first start installs the timeout hooks
// and fills the registries (the header formats by block-0 signature, the encryption engines, the
// sub-engine families and engines, the file classes, the temporary store class), the last stop empties
// what is still theirs and puts the default hooks back. Called from the engine's start-up (the engine
// is linked as a static library, so registrations are explicit).

namespace qm
{

void qmStartStorageUnits();
void qmStopStorageUnits();

} // namespace qm
