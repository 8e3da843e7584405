/*
 * Keeps stored routines as byte vectors in maps and supplies two small node classes to stand for a
 * function and a procedure. Adding runs in two steps: a Begin method checks the name and hands out
 * an empty stream, the caller writes the node to it, and the matching End method takes the stream
 * back and stores its bytes. Loading copies the stored bytes into a new stream. StreamsOpen rises
 * and falls with the lifetime of those streams, so it is back at zero once each has been freed.
 */
#include "SqlRoutineTestSupport.h"

#include "foundation/qmllStreams.h"
#include "sql/qmsqlBaseContext.h"
#include "sql/qmsqlBaseStreaming.h"

namespace qm::sqltest
{

TqmClass TestStoredFunction::StaticClass() noexcept
{
    // Built on the first call and shared by later ones, so the returned address stays the same for
    // registering and unregistering.
    static const TqmSqlNodeClassInfo cInfo(u"TqmSqlCREATEFUNC", TqmSqlAbstractFunc::StaticClass(),
                                           [](TqmSqlNode* AParent) -> TqmSqlNode*
                                           { return qmNew<TestStoredFunction>(AParent); });
    return &cInfo;
}

TqmClass TestStoredProcedure::StaticClass() noexcept
{
    static const TqmSqlNodeClassInfo cInfo(u"TqmSqlCREATEPROC", TqmSqlRootNode::StaticClass(),
                                           [](TqmSqlNode* AParent) -> TqmSqlNode*
                                           { return qmNew<TestStoredProcedure>(AParent); });
    return &cInfo;
}

TRoutineClasses::TRoutineClasses()
{
    RegisterPSMNodeClass(TestStoredFunction::StaticClass());
    RegisterPSMNodeClass(TestStoredProcedure::StaticClass());
}

TRoutineClasses::~TRoutineClasses()
{
    UnregisterPSMNodeClass(TestStoredProcedure::StaticClass());
    UnregisterPSMNodeClass(TestStoredFunction::StaticClass());
}

// ---------------------------------------------------------------------------------------------------

namespace
{

// A memory stream that tells the catalogue when it is freed.
class CountedStream : public TqmMemoryStream
{
  public:
    // The counter is held by reference and written again in the destructor, so the catalogue must
    // outlive the streams it hands out.
    explicit CountedStream(int32_t& aOpen) : fOpen(aOpen) { ++fOpen; }
    ~CountedStream() override { --fOpen; }

  private:
    int32_t& fOpen;
};

} // namespace

std::unique_ptr<TStream> FakeCatalogue::Reader(const std::vector<uint8_t>& aBytes)
{
    // The stream gets its own copy of the bytes, so replacing or dropping the routine does not
    // disturb a reader still open.
    auto stream = std::make_unique<CountedStream>(StreamsOpen);
    stream->WriteBuffer(aBytes.data(), int64_t(aBytes.size()));
    // Writing leaves the position at the end; without the rewind the caller would find nothing to
    // read.
    stream->SetPosition(0);
    return stream;
}

std::unique_ptr<TStream> FakeCatalogue::Writer()
{
    // Nothing is stored under the name yet: a stream freed without reaching an End method lowers
    // the count and leaves the maps as they were.
    return std::make_unique<CountedStream>(StreamsOpen);
}

std::vector<uint8_t> FakeCatalogue::Take(TStream& aStream)
{
    std::vector<uint8_t> bytes(size_t(aStream.Size()));
    // The writer left the position behind its last byte, so the copy has to start again from the
    // front.
    aStream.SetPosition(0);
    aStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

bool FakeCatalogue::ProcedureExists(const std::u16string& aName)
{
    CheckLocked();
    return Procedures.contains(aName);
}

bool FakeCatalogue::FunctionExists(const std::u16string& aName)
{
    CheckLocked();
    return Functions.contains(aName);
}

std::unique_ptr<TStream> FakeCatalogue::ProcedureLoadBegin(const std::u16string& aName)
{
    CheckLocked();
    // Tested first because the index operator below would insert an empty entry for an unknown
    // name, and ProcedureExists would then report it.
    if (!Procedures.contains(aName)) throw EqmInternalSQLException(u"Error loading procedure %s", {aName});
    return Reader(Procedures[aName]);
}

std::unique_ptr<TStream> FakeCatalogue::FunctionLoadBegin(const std::u16string& aName)
{
    CheckLocked();
    if (!Functions.contains(aName)) throw EqmInternalSQLException(u"Error loading function %s", {aName});
    return Reader(Functions[aName]);
}

std::unique_ptr<TStream> FakeCatalogue::ProcedureAddBegin(const std::u16string& aName, bool aCanOverwrite)
{
    CheckLocked();
    // The overwrite flag matters only in the Begin methods; the End methods ignore theirs and
    // replace whatever is stored.
    if (!aCanOverwrite && Procedures.contains(aName))
        throw EqmInternalSQLException(u"Error in ProcedureAddBegin: Procedure already exists: %s", {aName});
    return Writer();
}

std::unique_ptr<TStream> FakeCatalogue::FunctionAddBegin(const std::u16string& aName, bool aCanOverwrite)
{
    CheckLocked();
    if (!aCanOverwrite && Functions.contains(aName))
        throw EqmInternalSQLException(u"Error in FunctionAddBegin: Function already exists: %s", {aName});
    return Writer();
}

std::unique_ptr<TStream> FakeCatalogue::TriggerAddBegin(const std::u16string& aName, bool aCanOverwrite)
{
    CheckLocked();
    if (!aCanOverwrite && Triggers.contains(aName))
        throw EqmInternalSQLException(u"Error in TriggerAddBegin: Trigger already exists: %s", {aName});
    return Writer();
}

void FakeCatalogue::ProcedureAddEnd(const std::u16string& aName, const std::u16string&, const std::u16string&,
                                    std::unique_ptr<TStream> aStream, bool)
{
    CheckLocked();
    // An existing entry keeps its first spelling and gets the new bytes: "Foo" followed by "FOO"
    // leaves one entry, still keyed "Foo". The stream is owned by the parameter, so it is freed
    // with this call and StreamsOpen drops by one.
    Procedures[aName] = Take(*aStream);
}

void FakeCatalogue::FunctionAddEnd(const std::u16string& aName, const std::u16string&, const std::u16string&,
                                   std::unique_ptr<TStream> aStream, bool)
{
    CheckLocked();
    Functions[aName] = Take(*aStream);
}

void FakeCatalogue::TriggerAddEnd(const std::u16string& aName, const std::u16string&, const std::u16string&,
                                  const std::u16string&, std::unique_ptr<TStream> aStream, bool)
{
    CheckLocked();
    Triggers[aName] = Take(*aStream);
}

void FakeCatalogue::ProcedureDrop(const std::u16string& aName)
{
    CheckLocked();
    // Erase returns the number of entries removed, 0 or 1 here, so zero means the name was
    // unknown.
    if (!Procedures.erase(aName)) throw EqmInternalSQLException(u"Procedure %s was not found", {aName});
}

void FakeCatalogue::FunctionDrop(const std::u16string& aName)
{
    CheckLocked();
    if (!Functions.erase(aName)) throw EqmInternalSQLException(u"Procedure %s was not found", {aName});
}

void FakeCatalogue::TriggerDrop(const std::u16string& aName)
{
    CheckLocked();
    if (!Triggers.erase(aName)) throw EqmInternalSQLException(u"Trigger %s was not found", {aName});
}

void FakeCatalogue::Put(bool aProcedure, const std::u16string& aName, TqmSqlNode& aNode)
{
    // A plain stream rather than a counted one, so preparing a routine for a test leaves
    // StreamsOpen unchanged.
    TqmMemoryStream stream;
    TqmSqlPSMWriter writer(stream);
    writer.WriteNode(aNode);
    (aProcedure ? Procedures : Functions)[aName] = Take(stream);
}

// ---------------------------------------------------------------------------------------------------

void TestStoredFunction::AddParameter(TqmFieldType aType)
{
    // The name comes from the count before the addition: the first parameter is "p0", the third
    // "p2". One character holds the digit, which covers the first ten parameters.
    AddParm(std::unique_ptr<TqmSqlParmDef>(
        qmNew<TqmSqlParmDef>(u"p" + std::u16string(1, char16_t(u'0' + ParmCount())), aType, 0, 0, u"", 0, u"",
                             0, pmIn, dtNull, nullptr)));
}

Variant TestStoredFunction::GetValue(IqmTypedVariantList& Args, TqmSqlNode*, TqmSqlContext*)
{
    // Needs at least one argument, and the result is text whatever FReturnType says: the text "ab"
    // gives "ab!".
    return Variant(VarToStr(Args.GetValue(0)) + u"!");
}

void TestStoredFunction::Assign(TqmSqlNode& Source)
{
    auto& source = AssignSource<TestStoredFunction>(Source);
    // Parameters are appended, so the target should have none yet: one already there plus two from
    // the source would make three. Only the types are copied; the names are made anew by position.
    for (int32_t i = 0; i < source.ParmCount(); ++i)
        AddParameter(source.GetParm(i)->FDataType);
    FReturnType = source.FReturnType;
    Deterministic = source.Deterministic;
    Modifies = source.Modifies;
    Table = source.Table;
}

void TestStoredFunction::LoadFromStream(TqmSqlPSMReader& Stream)
{
    // Reads in exactly the order SaveToStream writes. The values carry no tags, so a change to one
    // method needs the same change in the other. The count is read once, and zero adds no
    // parameters.
    for (int32_t count = Stream.ReadInt(); count > 0; --count)
        AddParameter(TqmFieldType(Stream.ReadInt()));
    FReturnType = TqmFieldType(Stream.ReadInt());
    Deterministic = Stream.ReadBool();
    Modifies = Stream.ReadBool();
    Table = Stream.ReadBool();
}

void TestStoredFunction::SaveToStream(TqmSqlPSMWriter& Stream)
{
    // The count goes first because the loader has no other way to tell where the parameter types
    // end. Two parameters give four integers (count, two types, result type) and then three
    // booleans. RoutineDatabase is not written, so a newly loaded function has null there until
    // SetRoutineDatabase is called.
    Stream.WriteInt(ParmCount());
    for (int32_t i = 0; i < ParmCount(); ++i)
        Stream.WriteInt(GetParm(i)->FDataType);
    Stream.WriteInt(FReturnType);
    Stream.WriteBool(Deterministic);
    Stream.WriteBool(Modifies);
    Stream.WriteBool(Table);
}

} // namespace qm::sqltest
