#pragma once
// The server session: the in-process engine's session. It opens databases on folders chosen by alias
// or path, keeps the session's table passwords (tried by every table access of its databases),
// forwards the alias operations to the engine's alias handler, lists registered engine classes,
// closes inactive folders and tables on request and makes transaction contexts.
//
// Frames: the password operations run in the full frame (deadline, call lock, conversion); the alias,
// close-inactive and DatabaseOpen operations set the deadline and convert without the call lock;
// TransContextCreate only converts; GetRegisteredClassList runs bare.

#include "server/qmsdServerEngine.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm
{

class TqmLocaleDescriptor;
class TqmServerEngine;
class TqmServerFolder;
class TqmServerTransContext;

class TqmServerSession : public TqmAbstractSession
{
    QM_CLASS(TqmServerSession)

  public:
    TqmServerSession(TqmServerEngine* aServerEngine, uint32_t aTimeout, const std::u16string& aUserName,
                     const std::u16string& aPassword, const std::u16string& aConnectedFrom,
                     int32_t aClientVersion);
    ~TqmServerSession() override;

    TqmServerEngine* Engine() const;
    int32_t ClientVersion() override { return ssClientVersion; }
    // The locale of the option "SQL_DEFAULT_LOCALE" (a positive number), read once; nil without it.
    TqmLocaleDescriptor* ClientDefaultLocale() override;

    uint32_t AliasAdd(const std::u16string& aAlias, const std::u16string& aPath, bool aEnforce) override;
    uint32_t AliasDelete(const std::u16string& aAlias) override;
    uint32_t AliasModify(const std::u16string& aAlias, const std::u16string& aNewName,
                         const std::u16string& aNewPath, bool aEnforce) override;
    // Names the alias check refuses never reach the client.
    uint32_t AliasGetList(TqmAliasDescriptors& aList) override;
    uint32_t AliasGetPath(const std::u16string& aAlias, std::u16string& aPath) override;
    uint32_t PasswordAdd(const std::u16string& aPassword) override;
    uint32_t PasswordRemove(const std::u16string& aPassword) override;
    uint32_t PasswordRemoveAll() override;
    // Adds aPassword unless the session holds it. aKnown is the caller's record of the password list it
    // last made sure of: while the list is unchanged since, the call compares two numbers and takes no
    // frame. Every list ever made has its own version, so a record never matches another session.
    uint32_t PasswordEnsure(std::u16string_view aPassword, std::atomic<uint64_t>& aKnown);
    uint32_t CloseInactiveFolders() override;
    uint32_t CloseInactiveTables() override;
    uint32_t DatabaseOpen(TqmAbstractDatabase*& aDatabase, const std::u16string& aAliasType,
                          const std::u16string& aAlias, TqmAbstractTransContext* aTransContext,
                          TqmOpenMode aOpenMode, TqmShareMode aShareMode, uint32_t aTimeout) override;
    uint32_t TransContextCreate(TqmAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
    uint32_t GetRegisteredClassList(TqmClassListType aClassListType, TStrings& aList) override;

    // Fails the session for good: a running call ends with 15461, later calls are refused.
    void Kick() { Failed(true); }

    // The share check and the database itself, on a folder the caller found or made (the folders
    // padlock held). aIgnoreShare: a private second database for table maintenance.
    uint32_t ssDatabaseOpen(TqmAbstractDatabase*& aDatabase, const std::u16string& aAlias,
                            TqmAbstractTransContext* aTransContext, TqmServerFolder* aFolder,
                            TqmOpenMode aOpenMode, TqmShareMode aShareMode, bool aIgnoreShare,
                            uint32_t aTimeout);
    uint32_t ssPasswordAdd(const std::u16string& aPassword);
    uint32_t ssPasswordRemove(const std::u16string& aPassword);
    uint32_t ssPasswordRemoveAll();
    // The passwords of one table access: the session's, then aPassword when given; the extenders may
    // add more (eaBuildPasswords, after-only).
    TqmUnicodeStrings ssBuildPasswords(const std::u16string& aAlias, const std::u16string& aTable,
                                       const std::u16string& aPassword);
    const TqmUnicodeStrings& Passwords() const { return ssPasswords; }

  private:
    // The alias operations' common course: name check, handler check, notifications, the broadcast of
    // changed aliases.
    template <class F>
    uint32_t AliasOperation(const char16_t* aOperation, TqmEngineAction aAction, const std::u16string& aAlias,
                            bool aUnknownIfEmpty, bool aBroadcast, TqmEngineArgs aArgs, F&& aWork);
    void ssLoadClientDefaultLocale();

    int32_t ssClientVersion;
    TqmUnicodeStrings ssPasswords;
    // Changes with every change of ssPasswords (PasswordEnsure).
    std::atomic<uint64_t> ssPasswordsVersion;
    TqmLocaleDescriptor* ssClientDefaultLocale = nullptr;
    bool ssClientDefaultLocaleChecked = false;
};

} // namespace qm
