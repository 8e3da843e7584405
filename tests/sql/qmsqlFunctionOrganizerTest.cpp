// The function registry: catalogues of functions with their entries and enabled map, hubs asking their
// resolvers in order, the database hub over the built-ins and the stored routines, membership and
// ownership of resolvers, and writing routines into a catalogue.

#include "SqlEvalTestSupport.h"
#include "SqlRoutineTestSupport.h"

#include "platform/WideStrings.h"
#include "sql/qmsqlFunctionOrganizer.h"
#include "sql/qmsqlFunctions.h"

#include <gtest/gtest.h>

namespace qm::sqltest
{
namespace
{

// A built-in stand-in that counts its objects.
class CountedFunction : public TqmSqlBuiltinFunc
{
  public:
    // The counter belongs to the fixture and is held by reference, so each object must be freed
    // before the fixture ends. Construction adds one and destruction takes one away, so a leak or
    // a double free shows up as a wrong count.
    explicit CountedFunction(int32_t& aLive) : TqmSqlBuiltinFunc(nullptr), fLive(aLive) { ++fLive; }
    ~CountedFunction() override { --fLive; }
    Variant GetValue(IqmTypedVariantList&, TqmSqlNode*, TqmSqlContext*) override { return Variant(1); }

  private:
    int32_t& fLive;
};

class SqlFunctionRegistryTest : public SqlEvalTest
{
  protected:
    // The caller owns the new object until a catalogue takes it, and a refused registration leaves
    // it with the caller.
    TqmSqlAbstractFunc* NewFunction() { return qmNew<CountedFunction>(Live); }
    // The name of the routine a hub finds, and the resolver that answered.
    std::u16string Found(TqmBaseSqlFunctionResolver& aResolver, const std::u16string& aName,
                         TqmBaseSqlFunctionResolver** aStorage = nullptr)
    {
        // The out parameter starts as a non-null pointer that is never dereferenced. On a miss the
        // check for nullptr then proves that the look-up cleared it, which a start value of
        // nullptr could not show.
        TqmBaseSqlFunctionResolver* storage = reinterpret_cast<TqmBaseSqlFunctionResolver*>(1);
        TqmSqlRootNode* routine = aResolver.LookupFunction(aName, nullptr, storage);
        if (aStorage) *aStorage = storage;
        if (!routine)
        {
            EXPECT_EQ(storage, nullptr);
            return u"(none)";
        }
        // The name is copied before the node may be freed below.
        std::u16string text = routine->ClassName();
        // A built-in belongs to its catalogue and has to survive the look-up. A stored routine is
        // built anew for the caller, and without a parent nobody else would free it, so it is
        // freed here.
        if (routine->Parent() == nullptr && routine->IsRootNode() &&
            !dynamic_cast<TqmSqlBuiltinFunc*>(routine))
            TqmSqlNode::FreeNode(routine);
        return text;
    }

    int32_t Live = 0;
};

TEST_F(SqlFunctionRegistryTest, CatalogueOfFunctions)
{
    auto* catalogue = qmNew<TqmMultiFunctionResolver>(nullptr);
    TqmSqlAbstractFunc* first = NewFunction();
    TqmSqlAbstractFunc* second = NewFunction();
    TqmBaseSqlFunction* entry = catalogue->AddFunction(nullptr, u"Twice", u"d", u"s", u"r", u"syn", u"ex",
                                                       qmsft_Internal, first, false, false);
    EXPECT_EQ(entry->SqlFunction(), first);
    EXPECT_EQ(first->FuncNameStr(), u"Twice");
    EXPECT_EQ(first->DescriptionStr(), u"d");
    // A second registration keeps the first entry; the new object is not taken.
    EXPECT_EQ(catalogue->AddFunction(nullptr, u"TWICE", u"", u"", u"", u"", u"", qmsft_Internal, second,
                                     false, false),
              entry);
    // The catalogue refused this object, so the test still owns it. Without this call the later
    // check for one live object would count two.
    TqmSqlNode::FreeNode(second);
    // A multi-function catalogue adds its entries disabled.
    EXPECT_FALSE(entry->Enabled());
    // A disabled entry counts as a miss and raises no error, which is how a hub can go on to its
    // next resolver.
    EXPECT_EQ(Found(*catalogue, u"twice"), u"(none)");
    catalogue->EnableAll();
    TqmBaseSqlFunctionResolver* storage = nullptr;
    EXPECT_EQ(Found(*catalogue, u"tWiCe", &storage), u"TqmSqlBuiltinFunc");
    EXPECT_EQ(storage, catalogue);
    // The entry's interface answers with a status and its texts.
    std::u16string text;
    EXPECT_EQ(entry->GetDescription(text), 0u);
    EXPECT_EQ(text, u"d");
    EXPECT_EQ(entry->GetImplementationDetail(text), 0u);
    EXPECT_EQ(text, u"r");
    EXPECT_EQ(entry->GetSyntax(text), 0u);
    EXPECT_EQ(text, u"syn");
    EXPECT_EQ(entry->GetSource(text), 0u);
    EXPECT_EQ(text, u"") << "a catalogue entry keeps no source";
    // The variable starts with a type other than the expected one, so the check proves that the
    // call wrote to it. The Variant below starts as 1 for the same reason.
    TqmSqlFunctionType type = qmsft_Script;
    EXPECT_EQ(entry->GetFunctionType(type), 0u);
    EXPECT_EQ(type, qmsft_Internal);
    Variant empty(1);
    EXPECT_EQ(entry->GetEmpty(empty), 0u);
    EXPECT_TRUE(empty.IsEmpty());

    // This entry comes after EnableAll and starts disabled, so EnableAll touches just the entries
    // present when it runs. The map below lists by name, Other before Twice, although Twice was
    // added first.
    catalogue->AddFunction(nullptr, u"Other", u"", u"", u"", u"", u"", qmsft_Internal, NewFunction(), false,
                           false);
    TStringList map;
    catalogue->GetEnabledMap(map);
    EXPECT_EQ(map.Text(), u"Other=0\r\nTwice=1\r\n");
    // Only the value "1" enables; a missing name disables.
    TStringList settings;
    settings.Add(u"Other=yes");
    catalogue->SetEnabledMap(settings);
    // The same list is filled again and still holds two lines, so GetEnabledMap replaces the old
    // content and does not append to it.
    catalogue->GetEnabledMap(map);
    EXPECT_EQ(map.Text(), u"Other=0\r\nTwice=0\r\n");
    settings.Clear();
    // The setting matches the entry Other in spite of its letter case, while Twice has no line and
    // therefore stays at 0.
    settings.Add(u"OTHER=1");
    catalogue->SetEnabledMap(settings);
    catalogue->GetEnabledMap(map);
    EXPECT_EQ(map.Text(), u"Other=1\r\nTwice=0\r\n");

    try
    {
        catalogue->DeleteFunction(nullptr, u"nope");
        ADD_FAILURE() << "no error";
    }
    catch (const EqmInternalSQLException& error)
    {
        EXPECT_EQ(error.ErrorString(), u"Function nope does not exist");
    }
    catalogue->DeleteFunction(nullptr, u"twice");
    // Three objects were made: the refused one was freed by hand, and deleting the entry freed the
    // one behind Twice. The object of Other remains until the catalogue goes.
    EXPECT_EQ(Live, 1);
    qmFree(catalogue);
    EXPECT_EQ(Live, 0);

    auto* empty2 = qmNew<TqmMultiFunctionResolver>(nullptr);
    empty2->GetEnabledMap(map);
    // The list still held two lines from the first catalogue, so a count of zero shows that an
    // empty catalogue clears it too.
    EXPECT_EQ(map.Count(), 0);
    // The SQL name is the storage path without its extension. Just a dot in the last path part
    // starts an extension, so the dot in my.dir stays and that path comes back whole.
    empty2->SetStorageInfo(u"/usr/lib/lib.dll");
    EXPECT_EQ(empty2->SqlName(), u"/usr/lib/lib");
    empty2->SetStorageInfo(u"lib.dll");
    EXPECT_EQ(empty2->SqlName(), u"lib");
    empty2->SetStorageInfo(u"my.dir/lib");
    EXPECT_EQ(empty2->SqlName(), u"my.dir/lib");
    qmFree(empty2);
}

TEST_F(SqlFunctionRegistryTest, ResolverTexts)
{
    TqmServerWideResolverHub* hub = ServerWideResolverHub();
    EXPECT_EQ(hub, ServerWideResolverHub());
    EXPECT_EQ(hub->GetDisplayName(), u"SQL Function Resolver");
    EXPECT_EQ(hub->SqlName(), u"ServerWideResolver");
    EXPECT_EQ(hub->Name(), u"TqmBaseResolverHub");
    EXPECT_EQ(hub->DisplayCategory(), u"Sql Engine");
    TqmInternalSqlFunctionResolver* internal = hub->InternalFunctions();
    EXPECT_EQ(internal->StorageInfo(), u"QumraDB Core");
    EXPECT_EQ(internal->SqlName(), u"InternalStorage");
    EXPECT_EQ(internal->UIName(), u"(Internal)");
    EXPECT_FALSE(internal->CanRemove());
    EXPECT_TRUE(internal->ShowUI());
    // The number of built-ins is also checked in the Membership test and in the registration test
    // of the functions, so adding one means changing all three.
    EXPECT_EQ(internal->FunctionCount(), 50);
    auto* stored = qmNew<TqmStoredProcsResolver>(nullptr);
    EXPECT_EQ(stored->StorageInfo(), u"Stored Procedure Storage");
    EXPECT_EQ(stored->SqlName(), u"StoredProcs");
    EXPECT_FALSE(stored->CanRemove());
    EXPECT_EQ(stored->FunctionTypeText(), u"Internal");
    qmFree(stored);
    EXPECT_EQ(FunctionTypeStr(qmsft_NET), u".NET Assembly");
    EXPECT_EQ(FunctionTypeStr(qmsft_Stored), u"STORED PROCEDURES");
    EXPECT_EQ(FunctionTypeStr(qmsft_Script), u"SCRIPT Assembly");
}

// A database's hub asks the built-ins first, then the stored routines, which are loaded anew for every
// look-up; a procedure of a name hides a function of it.
class SqlDatabaseHubTest : public SqlFunctionRegistryTest
{
  protected:
    // The order matters: the base class builds the harness, the catalogue takes the address of its
    // proxy, and then the proxy is pointed back at the catalogue.
    void SetUp() override
    {
        SqlFunctionRegistryTest::SetUp();
        Catalogue = std::make_unique<FakeCatalogue>(&Harness->Proxy);
        Harness->Proxy.Dictionary = Catalogue.get();
    }
    // This undoes SetUp in reverse. The proxy lets go of the catalogue before it is destroyed, and
    // the harness goes last because the catalogue was given a pointer into it.
    void TearDown() override
    {
        Harness->Proxy.Dictionary = nullptr;
        Catalogue.reset();
        SqlFunctionRegistryTest::TearDown();
    }
    void PutFunction(const std::u16string& aName)
    {
        // This node dies when the method returns, yet later look-ups build fresh nodes from what
        // Put stored. The flag false files it as a function, true as a procedure.
        TestStoredFunction function(nullptr);
        function.AddParameter(qmtInt32);
        Catalogue->Put(false, aName, function);
    }
    void PutProcedure(const std::u16string& aName)
    {
        std::unique_ptr<TestStoredProcedure> procedure(qmNew<TestStoredProcedure>(nullptr));
        Catalogue->Put(true, aName, *procedure);
    }

    // Being declared before the catalogue, this member is built first and destroyed last.
    TRoutineClasses Classes;
    std::unique_ptr<FakeCatalogue> Catalogue;
};

TEST_F(SqlDatabaseHubTest, LookupOrder)
{
    TqmDatabaseResolverHub* hub = Catalogue->FunctionResolverHub();
    PutFunction(u"ABS");
    PutFunction(u"MINE");
    PutProcedure(u"BOTH");
    PutFunction(u"BOTH");
    TqmBaseSqlFunctionResolver* storage = nullptr;
    // ABS exists as a built-in and as a stored function. The built-in answers, and the storage
    // pointer tells which resolver it came from.
    EXPECT_EQ(Found(*hub, u"abs", &storage), u"TqmSqlBuiltinFunc");
    EXPECT_EQ(storage, ServerWideResolverHub()->InternalFunctions());
    EXPECT_EQ(Found(*hub, u"mine", &storage), u"TqmSqlCREATEFUNC");
    EXPECT_EQ(storage, Catalogue->StoredProcsResolver());
    EXPECT_EQ(Found(*hub, u"BOTH"), u"TqmSqlCREATEPROC");
    EXPECT_EQ(Found(*hub, u"nothing"), u"(none)");
    // Disabling the built-in lets the look-up fall through to the stored ABS. The resolver is
    // process-wide, so the entry must be enabled again below, or later tests in this process would
    // miss it. The check between is an EXPECT, which does not leave the test early.
    ServerWideResolverHub()->InternalFunctions()->FindFunction(u"ABS")->SetEnabled(false);
    EXPECT_EQ(Found(*hub, u"ABS"), u"TqmSqlCREATEFUNC");
    ServerWideResolverHub()->InternalFunctions()->FindFunction(u"ABS")->SetEnabled(true);
    // Two look-ups give two nodes, each a child of the node given.
    TestStatement parent(nullptr);
    TqmBaseSqlFunctionResolver* unused = nullptr;
    TqmSqlRootNode* a = hub->LookupFunction(u"MINE", &parent, unused);
    TqmSqlRootNode* b = hub->LookupFunction(u"MINE", &parent, unused);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->Parent(), &parent);
    // Both nodes are freed by hand while the parent is still alive.
    TqmSqlNode::FreeNode(a);
    TqmSqlNode::FreeNode(b);
    EXPECT_EQ(Catalogue->StreamsOpen, 0);
}

TEST_F(SqlDatabaseHubTest, LoadingRoutines)
{
    TqmStoredProcsResolver* resolver = Catalogue->StoredProcsResolver();
    try
    {
        // The last argument decides what a missing routine does: false raises the error, true
        // returns nullptr, as the call after the handler shows.
        resolver->LoadProcedure(&Harness->Proxy, u"missing", nullptr, false);
        ADD_FAILURE() << "no error";
    }
    catch (const EqmInternalSQLException& error)
    {
        EXPECT_EQ(error.ErrorString(), u"A stored procedure with the name missing does not exist");
    }
    EXPECT_EQ(resolver->LoadProcedure(&Harness->Proxy, u"missing", nullptr, true), nullptr);
    // A stored node of another class is refused, and its stream is closed all the same.
    TestStatement wrong(nullptr);
    wrong.Name = u"x";
    Catalogue->Put(true, u"WRONG", wrong);
    // The tolerant flag covers a missing routine alone; a routine of the wrong class still raises.
    EXPECT_THROW(resolver->LoadProcedure(&Harness->Proxy, u"WRONG", nullptr, true), EInvalidCast);
    EXPECT_EQ(Catalogue->StreamsOpen, 0);
    // Damaged bytes raise the stream's error and close the stream.
    Catalogue->Functions[u"BROKEN"] = {0xFF, 1, 0, 0};
    EXPECT_ANY_THROW(resolver->LoadProcedure(&Harness->Proxy, u"BROKEN", nullptr, true));
    EXPECT_EQ(Catalogue->StreamsOpen, 0);
}

TEST_F(SqlDatabaseHubTest, StoringRoutines)
{
    TqmStoredProcsResolver* resolver = Catalogue->StoredProcsResolver();
    TestStoredFunction function(nullptr);
    function.AddParameter(qmtInt64);
    function.AddParameter(qmtWideString);
    {
        // Functions and procedures are written and deleted while this lock is held, and it is
        // released at the end of the block.
        TqmSqlPSMDictionaryLock lock(*Catalogue);
        // The routine is stored although the result is nullptr, since this resolver keeps no
        // catalogue entries. That is why the next call, with its last argument false, fails on the
        // existing F2, while true replaces it.
        EXPECT_EQ(resolver->AddFunction(&Harness->Proxy, u"F2", u"", u"", u"", u"", u"", qmsft_Stored,
                                        &function, true, false),
                  nullptr);
        EXPECT_THROW(resolver->StoreGlobalFunction(&Harness->Proxy, u"F2", u"", u"", &function, false),
                     EqmInternalSQLException);
        resolver->StoreGlobalFunction(&Harness->Proxy, u"F2", u"", u"", &function, true);
        std::unique_ptr<TestStoredProcedure> procedure(qmNew<TestStoredProcedure>(nullptr));
        resolver->StoreProcedure(&Harness->Proxy, u"P", u"", u"", procedure.get(), false);
        resolver->DeleteProcedure(&Harness->Proxy, u"P");
        EXPECT_FALSE(Catalogue->ProcedureExists(u"P"));
    }
    EXPECT_EQ(Catalogue->StreamsOpen, 0);
    TqmBaseSqlFunctionResolver* storage = nullptr;
    // No parent is given, so the test owns the loaded node and frees it below. The lower-case name
    // finds F2.
    TqmSqlRootNode* loaded = Catalogue->FunctionResolverHub()->LookupFunction(u"f2", nullptr, storage);
    ASSERT_TRUE(loaded);
    auto* read = dynamic_cast<TestStoredFunction*>(loaded);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->ParmCount(), 2);
    // Parameters are counted from zero and keep their order, so index 1 is the wide string added
    // second.
    EXPECT_EQ(read->GetParm(1)->FDataType, qmtWideString);
    TqmSqlNode::FreeNode(loaded);
    // A trigger is written under the catalogue's own lock and never found as a function.
    resolver->StoreTrigger(&Harness->Proxy, u"TRG", u"t", u"", u"", &function, false);
    EXPECT_TRUE(Catalogue->Triggers.contains(u"trg"));
    EXPECT_EQ(Found(*Catalogue->FunctionResolverHub(), u"TRG"), u"(none)");
    {
        TqmSqlPSMDictionaryLock lock(*Catalogue);
        resolver->DeleteTrigger(&Harness->Proxy, u"TRG");
        resolver->DeleteFunction(&Harness->Proxy, u"F2");
        EXPECT_THROW(resolver->DeleteFunction(&Harness->Proxy, u"F2"), EqmInternalSQLException);
    }
    // With every lock above released, one more unlock has nothing to undo and raises, which proves
    // that the locks were balanced.
    EXPECT_THROW(Catalogue->Unlock(), EAssertionFailed);
}

// A resolver belongs to every hub that holds it and is freed with the last one; a database hub never
// frees the process-wide hub; iteration goes depth first.
TEST_F(SqlFunctionRegistryTest, Membership)
{
    auto* shared = qmNew<TqmMultiFunctionResolver>(nullptr);
    // The monitor can be asked after the resolver is gone, where the raw pointer could not be
    // used.
    TqmIntf<IqmLifetimeMonitorRef> sharedAlive = shared->GetLifetimeMonitor();
    auto* first = qmNew<TqmDatabaseResolverHub>(nullptr);
    auto* second = qmNew<TqmDatabaseResolverHub>(nullptr);
    first->AddResolver(shared);
    // Adding the same resolver twice leaves one membership, so the hub count below is 2 and not 3.
    first->AddResolver(shared);
    second->AddResolver(shared);
    EXPECT_EQ(shared->HubCount(), 2);
    EXPECT_EQ(first->ResolverCount(), 2) << "the process-wide hub and the shared resolver";
    std::vector<std::u16string> order;
    first->IterateResolvers(
        [&](TqmComponent* aResolver)
        { order.push_back(static_cast<TqmBaseSqlFunctionResolver*>(aResolver)->SqlName()); });
    EXPECT_EQ(order, (std::vector<std::u16string>{u"ServerWideResolver", u"InternalStorage", u""}));
    // The first hub gives up its membership without freeing the resolver, because the second hub
    // still holds it.
    qmFree(first);
    EXPECT_TRUE(sharedAlive->IsAlive());
    EXPECT_EQ(shared->HubCount(), 1);
    qmFree(second);
    EXPECT_FALSE(sharedAlive->IsAlive());
    EXPECT_EQ(ServerWideResolverHub()->InternalFunctions()->FunctionCount(), 50)
        << "the process-wide hub lives on";
    // The hub is not among its own resolvers, and removing something that is not a member raises
    // an assertion.
    EXPECT_THROW(ServerWideResolverHub()->RemoveResolver(ServerWideResolverHub()), EAssertionFailed);

    auto* global = qmNew<TqmMultiFunctionResolver>(nullptr);
    global->AddFunction(nullptr, u"ZZ_GLOBAL", u"", u"", u"", u"", u"", qmsft_Internal, NewFunction(), false,
                        false);
    global->EnableAll();
    global->SetGlobalResolver(true);
    EXPECT_EQ(Harness->Outcome(u"zz_global()"), "1 Integer qmtBoolean");
    // The resolver is withdrawn before it is freed, and the name stops resolving at once. Just the
    // start of the error is compared, so its wording may change.
    global->SetGlobalResolver(false);
    EXPECT_EQ(Harness->Outcome(u"zz_global()").substr(0, 6), "error:");
    qmFree(global);
    EXPECT_EQ(Live, 0);
}

} // namespace
} // namespace qm::sqltest
