#pragma once
// Stored routines for the catalogue's tests: CREATE PROCEDURE, FUNCTION, TRIGGER and VIEW trees parsed
// from text and streamed as a storing statement streams them, a catalogue reached through a statement
// of a database, storing and loading through the catalogue's interface, and an older program's
// catalogue (Name a ShortString, no indexes) built with rows through the server engine.

#include "SqlNodeTestSupport.h"
#include "SqlParseTestSupport.h"
#include "SqlServerTestSupport.h"

#include "dictionary/qmsdDataDictionary.h"
#include "dictionary/qmsdFieldsDescriptor.h"
#include "foundation/qmllList.h"
#include "foundation/qmllStreams.h"
#include "sql/qmsqlPSMRoutines.h"
#include "sql/qmsrSystemStorage.h"
#include "sql/qmsqlViews.h"
#include "storage/qmseEncryptionEngineBlowfishRC4.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qm::sqltest
{

// One parsed routine: its tree and the bytes a storing statement writes of it.
struct TStoredRoutine
{
    std::unique_ptr<TParsedScript> Parsed;
    TqmSqlNode* Node = nullptr;
    std::u16string Source;
    std::vector<uint8_t> Bytes;
    // False while the tree's nodes cannot stream yet (query expressions): Bytes then hold the streamed
    // form of a stand-in trigger, which the catalogue stores as opaque bytes all the same.
    bool Streamed = true;
};

inline TStoredRoutine ParseRoutine(const std::u16string& aText)
{
    TStoredRoutine routine;
    routine.Parsed = std::make_unique<TParsedScript>(aText);
    if (!routine.Parsed->Block) throw Exception(u"the routine did not parse: " + aText);
    routine.Parsed->Block->Traverse(
        [&](TqmSqlNode* aNode, void*)
        {
            if (routine.Node) return;
            if (auto* p = dynamic_cast<TqmSqlCREATEPROC*>(aNode))
                routine.Node = p, routine.Source = p->FSource;
            else if (auto* f = dynamic_cast<TqmSqlCREATEFUNC*>(aNode))
                routine.Node = f, routine.Source = f->FSource;
            else if (auto* t = dynamic_cast<TqmSqlCREATETRIGGER*>(aNode))
                routine.Node = t, routine.Source = t->FSource;
            else if (auto* v = dynamic_cast<TqmSqlCREATEVIEW*>(aNode))
                routine.Node = v, routine.Source = v->FSource;
        },
        nullptr, true);
    if (!routine.Node) throw Exception(u"no routine in: " + aText);
    try
    {
        routine.Bytes = StreamNode(*routine.Node);
    }
    catch (const EqmBaseException&)
    {
        routine.Streamed = false;
        TParsedScript standIn(u"CREATE TRIGGER StandIn AFTER INSERT ON t BEGIN LOGMESSAGE('" + aText +
                              u"'); END");
        TqmSqlNode* trigger = standIn.Block ? standIn.Block->StatementList().front() : nullptr;
        if (!trigger) throw;
        routine.Bytes = StreamNode(*trigger);
    }
    return routine;
}

// The catalogue of a database, as its statements reach it (shared by every statement on the folder).
inline TqmSqlPSMDictionary* CatalogueOf(TqmAbstractDatabase* aDatabase, uint32_t* aCode = nullptr)
{
    TqmAbstractStatement* allocated = nullptr;
    if (aDatabase->StatementAlloc(allocated, 0) != 0) return nullptr;
    auto* statement = static_cast<TqmSqlStatement*>(allocated);
    uint32_t code = statement->Prepare(stQuery, u"#T 1000", nullptr);
    TqmAbstractCursor* cursor = nullptr;
    if (code == 0) code = statement->Exec(cursor, omNone, nullptr);
    TqmSqlPSMDictionary* catalogue = code == 0 ? statement->DatabaseProxy()->PsmDictionary() : nullptr;
    statement->Close();
    if (aCode) *aCode = code;
    return catalogue;
}

// Stores through AddBegin and AddEnd of the kind, under the catalogue's lock.
inline void StoreRoutine(TqmSqlPSMDictionary& aCatalogue, TqmSqlCatalogueKind aKind,
                         const std::u16string& aName, const std::vector<uint8_t>& aBytes,
                         const std::u16string& aSource, const std::u16string& aDescription = u"",
                         const std::u16string& aTarget = u"t", bool aCanOverwrite = false)
{
    TqmSqlPSMDictionaryLock lock(aCatalogue);
    std::unique_ptr<TStream> stream;
    switch (aKind)
    {
    case ckProcedures:
        stream = aCatalogue.ProcedureAddBegin(aName, aCanOverwrite);
        break;
    case ckFunctions:
        stream = aCatalogue.FunctionAddBegin(aName, aCanOverwrite);
        break;
    case ckTriggers:
        stream = aCatalogue.TriggerAddBegin(aName, aCanOverwrite);
        break;
    case ckViews:
        stream = aCatalogue.ViewAddBegin(aName);
        break;
    }
    if (!aBytes.empty()) stream->WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    switch (aKind)
    {
    case ckProcedures:
        aCatalogue.ProcedureAddEnd(aName, aDescription, aSource, std::move(stream), aCanOverwrite);
        break;
    case ckFunctions:
        aCatalogue.FunctionAddEnd(aName, aDescription, aSource, std::move(stream), aCanOverwrite);
        break;
    case ckTriggers:
        aCatalogue.TriggerAddEnd(aName, aTarget, aDescription, aSource, std::move(stream), aCanOverwrite);
        break;
    case ckViews:
        aCatalogue.ViewAddEnd(aName, aDescription, aSource, std::move(stream));
        break;
    }
}

// The stored bytes of the kind's object, through LoadBegin and LoadEnd.
inline std::vector<uint8_t> LoadRoutine(TqmSqlPSMDictionary& aCatalogue, TqmSqlCatalogueKind aKind,
                                        const std::u16string& aName)
{
    TqmSqlPSMDictionaryLock lock(aCatalogue);
    std::unique_ptr<TStream> stream;
    switch (aKind)
    {
    case ckProcedures:
        stream = aCatalogue.ProcedureLoadBegin(aName);
        break;
    case ckFunctions:
        stream = aCatalogue.FunctionLoadBegin(aName);
        break;
    case ckTriggers:
        stream = aCatalogue.TriggerLoadBegin(aName);
        break;
    case ckViews:
        stream = aCatalogue.ViewLoadBegin(aName);
        break;
    }
    std::vector<uint8_t> bytes(size_t(stream->GetSize()));
    if (stream->Position() != 0) throw Exception(u"the loaded stream is not at its start");
    if (!bytes.empty()) stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
    aCatalogue.FunctionLoadEnd(std::move(stream));
    return bytes;
}

inline bool RoutineExists(TqmSqlPSMDictionary& aCatalogue, TqmSqlCatalogueKind aKind,
                          const std::u16string& aName)
{
    TqmSqlPSMDictionaryLock lock(aCatalogue);
    switch (aKind)
    {
    case ckProcedures:
        return aCatalogue.ProcedureExists(aName);
    case ckFunctions:
        return aCatalogue.FunctionExists(aName);
    case ckTriggers:
        return aCatalogue.TriggerExists(aName);
    case ckViews:
        return aCatalogue.ViewExists(aName);
    }
    return false;
}

inline void DropRoutine(TqmSqlPSMDictionary& aCatalogue, TqmSqlCatalogueKind aKind,
                        const std::u16string& aName)
{
    TqmSqlPSMDictionaryLock lock(aCatalogue);
    switch (aKind)
    {
    case ckProcedures:
        aCatalogue.ProcedureDrop(aName);
        break;
    case ckFunctions:
        aCatalogue.FunctionDrop(aName);
        break;
    case ckTriggers:
        aCatalogue.TriggerDrop(aName);
        break;
    case ckViews:
        aCatalogue.ViewDrop(aName);
        break;
    }
}

// A catalogue table as an older program made it: Name (and Target) a ShortString, no name indexes,
// enciphered under the system password; one row per entry of aRows (name, code bytes, source). The
// triggers' target table "t" is made with them, since triggers without their table go at the first use.
struct TOldRow
{
    std::u16string Name;
    std::vector<uint8_t> Code;
    std::u16string Source;
};

inline uint32_t BuildOldCatalogueTable(TqmAbstractDatabase* aDatabase, TqmSqlCatalogueKind aKind,
                                       const std::vector<TOldRow>& aRows)
{
    const std::u16string name = qmSqlCatalogueTableName(aKind);
    if (aKind == ckTriggers)
    {
        TqmDataDictionary* target = qmNew<TqmDataDictionary>();
        target->FieldsDescriptor()->AddField(u"a", u"", qmtInt32, 0, 0, false);
        const uint32_t made = aDatabase->TableBuild(false, u"t", u"", target, tsPersistent, false);
        qmFree(target);
        if (made != 0) return made;
    }
    TqmDataDictionary* dictionary = qmNew<TqmDataDictionary>();
    TqmFieldsDescriptor* fields = dictionary->FieldsDescriptor();
    fields->AddField(u"Name", u"", qmtShortString, 128, 0, true);
    if (aKind == ckTriggers) fields->AddField(u"Target", u"", qmtShortString, 128, 0, true);
    fields->AddField(u"Description", u"", qmtWideString, 128, 0, false);
    fields->AddField(u"Code", u"", qmtBlob, 0, 0, false);
    fields->AddField(u"Source", u"", qmtBlobWideMemo, 0, 0, false);
    fields->AddField(u"Filler", u"", qmtByteArray, 16, 0, false);
    dictionary->EncryptionEngine = qmBlowfishRC4EngineName;
    uint32_t code = aDatabase->TableBuild(false, name, qmSqlSystemPassword, dictionary, tsPersistent, true);
    qmFree(dictionary);
    if (code != 0) return code;
    TqmAbstractCursor* cursor = nullptr;
    if ((code = aDatabase->CursorOpen(cursor, name, qmSqlSystemPassword, omReadWrite, smShared, 0, true)) !=
        0)
        return code;
    TqmsdCursorWrapper table(cursor, name, false);
    TqmFieldsDescriptor* tableFields = cursor->TableDescriptor()->FieldsDescriptor();
    for (const TOldRow& row : aRows)
    {
        table._Insert();
        table._SetFieldByName(u"Name", Variant(row.Name));
        if (aKind == ckTriggers) table._SetFieldByName(u"Target", Variant(u"t"));
        table._SetFieldByName(u"Description", Variant(u"old " + row.Name));
        table.SetBlobValue(u"Source", row.Source);
        const int32_t field = tableFields->GetFieldFromName(u"Code");
        int64_t blob = 0;
        if ((code = cursor->BlobCreate(field, blob)) != 0) return code;
        if ((code = cursor->BlobWrite(field, blob, 0, uint32_t(row.Code.size()), row.Code.data())) != 0)
            return code;
        tableFields->SetRecordField(field, const_cast<uint8_t*>(table.RecordBuffer()), &blob);
        table._Post();
    }
    return 0;
}

} // namespace qm::sqltest
