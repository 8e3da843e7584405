#pragma once
// The full-text engines: one per table (the indexes themselves, over the table's files) and one per
// cursor (keeps them current as records change). The table engine's class is found from the
// descriptor's class name ("...Descriptor" becomes "...TableEngine"), the cursor engine's from the
// table engine's ("...TableEngine" becomes "...CursorEngine"), among the registered engines.

#include "dictionary/qmsdDescriptorClasses.h"
#include "foundation/qmllRegisterableEngine.h"
#include "foundation/qmllTypes.h"
#include "storage/qmseSubEngine.h"

namespace qm
{

QM_DECLARE_EXCEPTION(EqmBaseFulltextTableEngineException, EqmBaseRegisterableEngineException)
QM_DECLARE_EXCEPTION(EqmBaseFulltextCursorEngineException, EqmBaseRegisterableEngineException)

class TqmAbstractCursor;
class TqmBaseIndicesEngine;
class TqmBaseTableDescriptor;
class TqmBaseTransaction;
class TqmFulltextDescriptor;

inline constexpr char16_t qmFulltextFamilyWord[] = u"Fulltext";

class TqmBaseFulltextTableEngine;
class TqmBaseFulltextCursorEngine;
using TqmFulltextTableEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseFulltextTableEngine, TqmFulltextDescriptor*, const TqmBlockAccessList&,
                        TqmBaseIndicesEngine*, TqmBaseTransaction*>;
using TqmFulltextCursorEngineClassInfo =
    TqmFactoryClassInfo<TqmBaseFulltextCursorEngine, TqmBaseFulltextTableEngine*, TqmAbstractCursor*>;

class TqmBaseFulltextTableEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseFulltextTableEngine)

  public:
    TqmBaseFulltextTableEngine(TqmFulltextDescriptor*, const TqmBlockAccessList&, TqmBaseIndicesEngine*,
                               TqmBaseTransaction*)
    {
    }

    // Nil descriptor: nil. Else a new engine of the class named after the descriptor's class
    // (unknown: "Unknown Fulltext engine", 15503); the caller owns it.
    static TqmBaseFulltextTableEngine* CreateFor(TqmFulltextDescriptor* aDescriptor,
                                                 const TqmBlockAccessList& aFiles,
                                                 TqmBaseIndicesEngine* aMainIndicesEngine,
                                                 TqmBaseTransaction* aTrans);
    // The same for the table's "Fulltext" descriptor; nil when the table has none.
    static TqmBaseFulltextTableEngine* CreateFor(TqmBaseTableDescriptor* aDictionary,
                                                 const TqmBlockAccessList& aFiles,
                                                 TqmBaseIndicesEngine* aMainIndicesEngine,
                                                 TqmBaseTransaction* aTrans);
};

class TqmBaseFulltextCursorEngine : public TqmBaseRegisterableEngine
{
    QM_CLASS(TqmBaseFulltextCursorEngine)

  public:
    TqmBaseFulltextCursorEngine(TqmBaseFulltextTableEngine*, TqmAbstractCursor*) {}

    // Nil table engine: nil. Else a new engine of the class named after the table engine's class
    // (unknown: "Unknown Fulltext engine", 15503); the caller owns it.
    static TqmBaseFulltextCursorEngine* CreateFor(TqmBaseFulltextTableEngine* aTableEngine,
                                                  TqmAbstractCursor* aCursor);

    // Brings the indexes up to date for a record changed from the old image to the new one (an
    // insert has no old record, a delete no new one); a result code.
    virtual uint32_t UpdateIndex(TqmBaseTransaction* aTrans, PqmByteArray aOldRecord, int64_t aOldRefNr,
                                 PqmByteArray aNewRecord, int64_t aNewRefNr) = 0;
};

// Frees the registries of the full-text engines (storage stop).
void qmFreeFulltextEngineRegistries();

} // namespace qm
