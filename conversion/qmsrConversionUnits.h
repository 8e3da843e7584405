#pragma once
// The one start routine of the conversion units: the engine's units below them, then the field mapping
// description with the 494 value-mapper pairs, the 40 BLOB-mapper pairs, the field mapper engine and
// the auto-increment special engine, the record and table mapper descriptions, the record mapper engine,
// the referential-integrity engines, the table cursors' BLOB handlers and the server's table mapping
// hook (restructure, pack, backup and recovery copy through it). This is the start routine of every
// program above the conversion floor. Reference-counted; the last
// stop takes everything back in reverse order. The engine is a static library, so nothing of this
// registers itself.

namespace qm
{

void qmStartConversionUnits();
void qmStopConversionUnits();

} // namespace qm
