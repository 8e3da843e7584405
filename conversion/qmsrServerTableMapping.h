#pragma once
// The server's table mapping (restructure, pack, backup, recovery) carried out by the table mapper
// description and the record mapper engines of this floor. Started and stopped with the conversion
// units: the start installs it into the server's hook, the stop removes it.

namespace qm
{

void qmStartServerTableMapping();
void qmStopServerTableMapping();

} // namespace qm
