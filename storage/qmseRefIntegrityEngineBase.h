#pragma once
// The referential-integrity engine of a table: told before and after each engine action of a cursor,
// so that it can enforce the table's references. The engine class is found from the descriptor's
// class name ("...Descriptor" becomes "...Engine") among the registered engines.

#include "dictionary/qmsdDescriptorClasses.h"
#include "foundation/qmllRegisterableEngine.h"

#include <span>

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseRefIntegrityEngineException, EqmBaseRegisterableEngineException)

class TqmAbstractCursor;
class TqmBaseTableDescriptor;
class TqmRefIntegrityDescriptor;
// The actions of a cursor the engines are told about, and their arguments; the server engine defines
// both.
enum TqmEngineAction : uint8_t;
struct TqmEngineArg;

inline constexpr char16_t qmRefIntegrityFamilyWord[] = u"RefIntegrity";

class TqmBaseRefIntegrityEngine;
using TqmRefIntegrityEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseRefIntegrityEngine, TqmRefIntegrityDescriptor*, TqmAbstractCursor*>;

class TqmBaseRefIntegrityEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseRefIntegrityEngine)

  public:
    TqmBaseRefIntegrityEngine(TqmRefIntegrityDescriptor*, TqmAbstractCursor*) {}

    // Nil descriptor: nil. Else a new engine of the class named after the descriptor's class
    // (unknown: "Unknown RefIntegrity engine", 15503); the caller owns it.
    static TqmBaseRefIntegrityEngine* CreateFor(TqmRefIntegrityDescriptor* aDescriptor,
                                                TqmAbstractCursor* aCursor);
    // The same for the table's "RefIntegrity" descriptor; nil when the table has none.
    static TqmBaseRefIntegrityEngine* CreateFor(TqmBaseTableDescriptor* aDictionary,
                                                TqmAbstractCursor* aCursor);

    // Called before and after each engine action of the cursor; a result code.
    virtual uint32_t Notify(TqmEngineAction aAction, bool aBefore, std::span<const TqmEngineArg> aArgs) = 0;
};

// Frees the registry of the referential-integrity engines (storage stop).
void qmFreeRefIntegrityEngineRegistry();

} // namespace qm
