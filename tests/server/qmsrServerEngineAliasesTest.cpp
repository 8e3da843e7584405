/*
 * Checks how aliases, names that stand for database folders, are added, changed, stored and
 * resolved, both on the engine's alias handler and through a server session. Entries come in by
 * Add, a configuration value or a settings stream, and List reads them back as one string, so
 * names, paths and order are compared at once. The handler belongs to the fixture's engine, so
 * what a test adds there directly is also in reach of the session's calls. The last two tests turn
 * to other session state: passwords, registered class lists and the default locale.
 */
#include "server/ServerTestSupport.h"

#include "foundation/qmllStreams.h"
#include "server/qmllConfigSettings.h"
#include "server/qmsrServerEngineAliases.h"
#include "dictionary/qmsdLocaleDescriptor.h"
#include "dictionary/qmsdValidationDescriptors.h"

namespace qm::test
{
namespace
{

class AliasTest : public ServerFixture
{
  protected:
    TqmBaseAliasHandler& Handler() { return *fEngine->AliasHandler(); }

    // Each entry ends in a semicolon, the last one too, unlike the saved configuration value. The
    // order is the one GetList gives; the configuration test shows that it goes by name, not by
    // order of adding.
    std::u16string List()
    {
        TqmAliasDescriptors aliases;
        EXPECT_EQ(Handler().GetList(aliases), 0u);
        std::u16string text;
        for (const auto& a : aliases)
            text += a.adAlias + u"=" + a.adPath + u";";
        return text;
    }
};

TEST_F(AliasTest, NamesIgnoreCaseAndRenamesCheckFirst)
{
    TqmBaseAliasHandler& h = Handler();
    EXPECT_EQ(h.Add(u"data", u"/db/data", false), 0u);
    EXPECT_EQ(h.Add(u"DATA", u"/db/other", false), qmNameNotUniqueErrorCode);
    // The lookup ignores case, so "Data" finds the entry "data" itself, and a rename that changes
    // only the case is refused.
    EXPECT_EQ(h.Modify(u"data", u"Data", u"", false), qmNameNotUniqueErrorCode)
        << "a rename finds the new name";
    EXPECT_EQ(h.Modify(u"data", u"", u"", false), 0u) << "keeps name and path";
    EXPECT_EQ(List(), u"data=/db/data;");
    // An empty argument keeps that part: this call changes only the path, the next only the name,
    // so data=/db/data ends as archive=/db/moved.
    EXPECT_EQ(h.Modify(u"data", u"", u"/db/moved", false), 0u);
    EXPECT_EQ(h.Modify(u"data", u"archive", u"", false), 0u);
    EXPECT_EQ(List(), u"archive=/db/moved;");
    EXPECT_EQ(h.Modify(u"nothing", u"", u"", false), qmUnknownDatabaseErrorCode);
    EXPECT_EQ(h.Delete(u"nothing"), qmUnknownDatabaseErrorCode);
    std::u16string path;
    EXPECT_EQ(h.GetPath(u"ARCHIVE", path), 0u);
    EXPECT_EQ(path, u"/db/moved");
    EXPECT_TRUE(h.IsAlias(u"archive"));

    // Enforcing makes the folder; a rename whose folder cannot be made keeps the old alias.
    EXPECT_EQ(h.Add(u"made", u"/db/new/deep", true), 0u);
    EXPECT_TRUE(fFs.DirectoryExists(u"/db/new/deep"));
    // A plain file takes the name /db/blocker, so no folder can be made below it and the enforced
    // calls that follow must fail.
    fFs.Open(u"/db/blocker", FileAccess::ReadWrite, FileShare::Shared, FileDisposition::CreateAlways)
        ->Close();
    EXPECT_EQ(h.Modify(u"archive", u"renamed", u"/db/blocker/sub", true), qmCannotAccessDirectoryErrorCode);
    EXPECT_TRUE(h.IsAlias(u"archive"));
    EXPECT_FALSE(h.IsAlias(u"renamed"));
    EXPECT_EQ(h.Add(u"bad", u"/db/blocker/sub", true), qmCannotAccessDirectoryErrorCode);
    EXPECT_EQ(h.Delete(u"made"), 0u);
}

TEST_F(AliasTest, ConfigurationRoundTripsWithItsErrorAndWarningLines)
{
    fFs.CreateDirectory(u"/db/here");
    TqmMemoryServerConfiguration store;
    TqmBaseComponentConfiguration& config = *store.GetComponentConfiguration(u"aliases");
    // Of the five entries " lead" is refused for its leading blank, and "missing" is kept with a
    // warning. The memory path and the empty path are kept without one.
    config.SetValue(u"Aliases", Variant(u"here=/db/here; lead=/db/here;missing=/db/gone;mem=#memory;empty="));
    Handler().LoadConfig(config);
    EXPECT_EQ(List(), u"empty=;here=/db/here;mem=#memory;missing=/db/gone;");
    EXPECT_EQ(store.Errors(), u"ERROR: AliasName \" lead\" is not valid. Alias has not been activated in the "
                              u"server engine.\r\n"
                              u"WARNING: Database folder for \"missing\" does not exist: \"/db/gone\"\r\n");
    TqmMemoryComponentConfiguration saved(nullptr);
    Handler().SaveConfig(saved);
    // The refused entry was never added, so saving after a load drops it from the value.
    EXPECT_EQ(saved.GetValue(u"Aliases", Variant(u"")).AsString(),
              u"empty=;here=/db/here;mem=#memory;missing=/db/gone");

    TqmConfigSettings settings;
    Handler().GetConfigSettings(settings);
    ASSERT_EQ(settings.Count(), 1);
    EXPECT_EQ(settings.GetSetting(0)->SettingType, qmstAliases);
}

TEST_F(AliasTest, SettingsStreamCarriesTheAliases)
{
    fEngine->SetName(u"Engine");
    Handler().Add(u"a", u"/one", false);
    Handler().Add(u"b", u"/two", false);
    TqmMemoryStream stream;
    {
        TqmWriter writer(stream);
        Handler().SaveSettingsToStream(writer);
        // The writer buffers, so its bytes must be flushed to the stream before the reader starts
        // at position 0.
        writer.FlushBuffer();
    }
    Handler().Clear();
    // Loading has to replace the list: if it only added to it, "stale=/x;" would show up in the
    // result.
    Handler().Add(u"stale", u"/x", false);
    stream.SetPosition(0);
    TqmReader reader(stream);
    Handler().LoadSettingsFromStream(reader);
    EXPECT_EQ(List(), u"a=/one;b=/two;");
}

// An alias enforced on a path in another letter case than its folders on disk makes only what is
// missing, beside the folders as spelt on disk; a database on the alias opens the folder that holds
// the tables.
TEST_F(AliasTest, EnforcingAPathInAnotherCaseMakesNoSecondFolder)
{
    fFs.CreateDirectory(u"/Data/study/");
    TqmServerSession* session = OpenSession();
    EXPECT_EQ(session->AliasAdd(u"study", u"/DATA/Study", true), 0u);
    EXPECT_EQ(session->AliasAdd(u"deeper", u"/data/STUDY/new", true), 0u);
    std::vector<std::u16string> folders;
    for (const FileInfo& entry : fFs.ListDirectory(u"/"))
        if (entry.IsDirectory) folders.push_back(entry.Name);
    // A folder made as "DATA" or "data" would be a further entry here. The listing below /Data/
    // likewise holds one entry, so "STUDY" was not made beside "study".
    EXPECT_EQ(folders, (std::vector<std::u16string>{u"Data", u"tmp"}));
    EXPECT_TRUE(fFs.DirectoryExists(u"/Data/study/new"));
    EXPECT_EQ(fFs.ListDirectory(u"/Data/").size(), 1u);
    TqmAbstractDatabase* database = nullptr;
    // The alias is found in another case as well, and the folder's path is spelt as on disk, not
    // as the "/DATA/Study" given to the alias.
    ASSERT_EQ(session->DatabaseOpen(database, u"Name", u"STUDY", nullptr, omReadWrite, smShared, 0), 0u);
    EXPECT_EQ(static_cast<TqmServerDatabase*>(database)->Folder()->Path(), u"/Data/study/");
    qmFree(database);
}

TEST_F(AliasTest, SessionsGoThroughTheHandler)
{
    TqmServerSession* session = OpenSession();
    EXPECT_EQ(session->AliasAdd(u"", u"/db", false), qmInvalidAliasNameErrorCode);
    EXPECT_EQ(session->AliasDelete(u""), qmUnknownDatabaseErrorCode);
    EXPECT_EQ(session->AliasAdd(u"work", u"/db/work", true), 0u);
    // Filled beforehand to show that a failed lookup clears the path instead of leaving the old
    // text.
    std::u16string path = u"left over";
    EXPECT_EQ(session->AliasGetPath(u"nothing", path), qmUnknownDatabaseErrorCode);
    EXPECT_EQ(path, u"");
    EXPECT_EQ(session->AliasGetPath(u"work", path), 0u);
    EXPECT_EQ(path, u"/db/work");
    // A name the check refuses, put there behind the session's back, never reaches a client.
    Handler().Add(u" hidden", u"/db", false);
    TqmAliasDescriptors aliases;
    EXPECT_EQ(session->AliasGetList(aliases), 0u);
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].adAlias, u"work");
    EXPECT_EQ(session->AliasModify(u"work", u"play", u"", false), 0u);
    EXPECT_EQ(session->AliasDelete(u"play"), 0u);
}

TEST_F(AliasTest, SessionPasswordsAndClassLists)
{
    TqmServerSession* session = OpenSession();
    EXPECT_EQ(session->PasswordAdd(u""), qmInvalidParameterErrorCode);
    EXPECT_EQ(session->PasswordAdd(u"one"), 0u);
    EXPECT_EQ(session->PasswordAdd(u"one"), qmNameNotUniqueErrorCode);
    EXPECT_EQ(session->PasswordAdd(u"One"), 0u) << "passwords are compared exactly";
    // The session's passwords come first, in the order they were added, and the extra one follows
    // them.
    EXPECT_EQ(session->ssBuildPasswords(u"", u"t", u"extra"), (TqmUnicodeStrings{u"one", u"One", u"extra"}));
    EXPECT_EQ(session->PasswordRemove(u"one"), 0u);
    EXPECT_EQ(session->PasswordRemove(u"one"), qmObjectNotFoundErrorCode);
    EXPECT_EQ(session->PasswordRemoveAll(), 0u);
    EXPECT_TRUE(session->Passwords().empty());

    TStringList list;
    // The entry put in first shows that the list is emptied even when the call fails.
    list.Add(u"stale");
    EXPECT_EQ(session->GetRegisteredClassList(setIndicesEngines, list), qmObjectNotFoundErrorCode);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(session->GetRegisteredClassList(setRecordDescriptors, list), 0u);
    EXPECT_GE(list.Count(), 0);
    EXPECT_EQ(session->GetRegisteredClassList(setEncryptionEngines, list), 0u);
    EXPECT_GE(list.IndexOf(u"sy3fPpxucqv"), 0) << list.CommaText().size();
}

TEST_F(AliasTest, TheClientDefaultLocaleIsReadOnce)
{
    struct Case
    {
        const char16_t* value;
        uint32_t locale;
    };
    for (const Case& c : {Case{u"1041", 1041}, Case{u"0", 0}, Case{u"abc", 0}, Case{nullptr, 0}})
    {
        // The answer sticks to the session, so each case needs a new one. For the null case the
        // option is never set, which gives no locale, just like "0" and "abc".
        TqmServerSession* session = OpenSession();
        if (c.value) session->OptionSet(u"SQL_DEFAULT_LOCALE", c.value);
        TqmLocaleDescriptor* locale = session->ClientDefaultLocale();
        if (c.locale)
        {
            ASSERT_NE(locale, nullptr);
            EXPECT_EQ(locale->Locale(), c.locale);
            EXPECT_TRUE(locale->IsDefaultStringLiteralLocale());
        }
        else
            EXPECT_EQ(locale, nullptr);
        // A valid locale set after the first read changes nothing. This holds for the null answers
        // too, so "no locale" is remembered and not looked up again.
        session->OptionSet(u"SQL_DEFAULT_LOCALE", u"1033");
        EXPECT_EQ(session->ClientDefaultLocale(), locale) << "not read again";
        qmFree(session);
    }
}

} // namespace
} // namespace qm::test
