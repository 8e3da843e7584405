#pragma once
// The abstract engine interface: everything clients, the SQL engine and the study program see of the
// server engine. A client opens a session on an engine (TqmBaseServerEngine), databases in the session,
// cursors and statements in a database, and closes them in reverse. Every operation answers a 32-bit
// result code (0 for success) and leaves the message of a failure as the calling thread's last
// converted exception; nothing raised inside the engine leaves the interface.
//
// The interface is split by concern:
//   qmsdServerEngineTypes        actions, arguments, enumerations, records and result codes
//   qmsdServerEngineCallLock     the per-session call lock
//   qmsdServerEngineObjects      the object bases, extenders, options and the call frame
//   qmsdServerEngineNames        name checks and temporary-name tests
//   qmsdServerEngineStats        session statistics
//   qmsdServerEngineSession      the abstract session
//   qmsdServerEngineTransContext transactions and the shared transaction context
//   qmsdServerEngineDatabase     the abstract database
//   qmsdServerEngineCursor       the abstract cursor
//   qmsdServerEngineStatement    statements and task infos
//   qmsdServerEngineBase         the engine component and its monitors

#include "server/qmsdServerEngineBase.h"
#include "server/qmsdServerEngineCallLock.h"
#include "server/qmsdServerEngineCursor.h"
#include "server/qmsdServerEngineDatabase.h"
#include "server/qmsdServerEngineNames.h"
#include "server/qmsdServerEngineObjects.h"
#include "server/qmsdServerEngineSession.h"
#include "server/qmsdServerEngineStatement.h"
#include "server/qmsdServerEngineStats.h"
#include "server/qmsdServerEngineTransContext.h"
#include "server/qmsdServerEngineTypes.h"
