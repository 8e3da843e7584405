#pragma once
// The one start routine of the engine: brings up the registrations of every unit built so far
// (exception data, BCD routines, the data dictionary with its add-on descriptors, filters, key-field,
// default-value and validation engines, the storage units with their ciphers, engine families and
// journals, the server engine's component class) and installs the hooks through which the lower
// layers reach the server (a cursor's session and user, a session's description, session statistics).
// Reference-counted; the last stop takes everything back in reverse order.

namespace qm
{

void qmStartEngineUnits();
void qmStopEngineUnits();

} // namespace qm
