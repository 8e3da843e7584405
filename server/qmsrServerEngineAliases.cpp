/*
 * Keeps the alias names of the server engine, each standing for a database folder, and moves them
 * to and from configuration text and a settings stream. The base handler does the loading and
 * saving purely through the virtual Clear, Add and GetList, so a handler with another kind of
 * store inherits both formats. The simple handler holds a sorted list whose objects are the items
 * with the paths, and it must free those items itself. Its lookups and changes return 0 or an
 * error code and run inside Locked, while loading calls Clear first and then adds the pairs one by
 * one.
 */
#include "server/qmsrServerEngineAliases.h"

#include "foundation/qmllList.h"
#include "foundation/qmllStreams.h"
#include "foundation/qmllUtils.h"
#include "platform/FileSystem.h"
#include "server/qmllConfigSettings.h"

namespace qm
{

namespace
{

// Creates the folder with every missing parent; False when that fails. Folders that exist in another
// letter case are taken as they are, never made a second time beside them.
bool ForceDirectories(const std::u16string& aPath)
{
    // A failure of the file system becomes False here, so that Add and Modify can answer with an
    // error code instead of an exception.
    try
    {
        FileSystem& fs = DefaultFileSystem();
        fs.CreateDirectory(fs.ResolvePathCase(aPath));
        return true;
    }
    catch (...)
    {
        return false;
    }
}

// A folder that cannot be tested counts as missing. For LoadConfig that means a warning and not an
// aborted load.
bool DirectoryExists(const std::u16string& aPath)
{
    try
    {
        return DefaultFileSystem().DirectoryExists(aPath);
    }
    catch (...)
    {
        return false;
    }
}

// GetConfigSettings, LoadConfig and SaveConfig share this key; a changed name would no longer find
// aliases stored under the present one.
constexpr char16_t cAliasesKey[] = u"Aliases";

} // namespace

// ---------------------------------------------------------------------------------------------------
// TqmBaseAliasHandler

QM_CLASS_INFO(TqmBaseAliasHandler, TqmComponent)

bool TqmBaseAliasHandler::IsAlias(const std::u16string& aAlias)
{
    std::u16string path;
    // The path is fetched only because GetPath is the one lookup each handler must supply; it is
    // dropped again.
    return GetPath(aAlias, path) == 0;
}

void TqmBaseAliasHandler::GetConfigSettings(TqmBaseSettings& aSettings)
{
    TqmComponent::GetConfigSettings(aSettings);
    qmAddSetting(aSettings, cAliasesKey, qmstAliases, Variant(u""));
}

void TqmBaseAliasHandler::LoadConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmComponent::LoadConfig(aConfig);
    const std::u16string text = aConfig.GetValue(cAliasesKey, Variant(u"")).AsString();
    // Loading replaces the aliases, it does not merge them with those already there.
    Clear();
    size_t start = 0;
    // With "a=b;c" the first round cuts 0 to 3 and sets start to 4, the second cuts 4 to 5 and
    // sets start to 6, which is past the size of 5 and ends the loop.
    while (start <= text.size())
    {
        size_t end = text.find(u';', start);
        if (end == std::u16string::npos) end = text.size();
        const std::u16string pair = text.substr(start, end - start);
        start = end + 1;
        // Empty text, a doubled ';' and a trailing ';' all give an empty pair, which is no error.
        if (pair.empty()) continue;
        // The first '=' splits the pair, so a path may contain further ones. Without any '=' the
        // whole pair is the name and the path is empty.
        const size_t equals = pair.find(u'=');
        const std::u16string name = pair.substr(0, equals);
        const std::u16string path =
            equals == std::u16string::npos ? std::u16string() : pair.substr(equals + 1);
        if (qmCheckIdentifier(name, qmInvalidAliasNameErrorCode, false, true) != 0)
        {
            qmAddConfigError(aConfig,
                             u"ERROR: AliasName \"" + name +
                                 u"\" is not valid. Alias has not been activated in the server engine.");
            continue;
        }
        // An empty path and one starting with '#' are not looked up on disk. A missing folder only
        // earns a warning: the alias is still added below.
        if (!path.empty() && path[0] != u'#' && !DirectoryExists(path))
            qmAddConfigError(aConfig, u"WARNING: Database folder for \"" + name + u"\" does not exist: \"" +
                                          path + u"\"");
        // Loading creates no folders. The result is ignored, so when a name occurs twice the
        // simple handler keeps the first path.
        Add(name, path, false);
    }
    EqmBaseException::qmSetMessage(0, u"");
}

void TqmBaseAliasHandler::SaveConfig(TqmBaseComponentConfiguration& aConfig)
{
    TqmComponent::SaveConfig(aConfig);
    TqmAliasDescriptors aliases;
    GetList(aliases);
    std::u16string text;
    for (const TqmAliasDescriptor& alias : aliases)
    {
        if (!text.empty()) text += u';';
        // Line breaks are dropped from names and paths, which keeps the stored value on a single
        // line.
        for (char16_t c : alias.adAlias + u"=" + alias.adPath)
            if (c != u'\r' && c != u'\n') text += c;
    }
    aConfig.SetValue(cAliasesKey, Variant(text));
}

void TqmBaseAliasHandler::SaveSettingsToStream(TqmWriter& aWriter)
{
    TqmComponent::SaveSettingsToStream(aWriter);
    // The format number; LoadSettingsFromStream accepts no other value, so a changed layout needs
    // a new number on both sides.
    aWriter.WriteInteger(int32_t(1));
    TqmAliasDescriptors aliases;
    GetList(aliases);
    aWriter.WriteListBegin();
    // The pairs go out last name first. The simple handler sorts on Add, so the order has no
    // effect on what it loads.
    for (auto it = aliases.rbegin(); it != aliases.rend(); ++it)
    {
        aWriter.WriteString(it->adAlias);
        aWriter.WriteString(it->adPath);
    }
    aWriter.WriteListEnd();
}

void TqmBaseAliasHandler::LoadSettingsFromStream(TqmReader& aReader)
{
    TqmComponent::LoadSettingsFromStream(aReader);
    // Checked before Clear, so a stream of another format leaves the present aliases in place.
    if (aReader.ReadInteger() != 1) throw EqmComponentException(this, qmIncompatibleStreamErrorCode);
    Clear();
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
    {
        const std::u16string alias = aReader.ReadString();
        const std::u16string path = aReader.ReadString();
        Add(alias, path, false);
    }
    aReader.ReadListEnd();
}

// ---------------------------------------------------------------------------------------------------
// TqmSimpleAliasHandler

QM_CLASS_INFO(TqmSimpleAliasHandler, TqmBaseAliasHandler)

TqmSimpleAliasHandler::TqmSimpleAliasHandler(TComponent* aOwner)
    : TqmBaseAliasHandler(aOwner), sahList(dupError, true, false)
{
}

TqmSimpleAliasHandler::~TqmSimpleAliasHandler()
{
    // The items are separate objects, so they are freed here before the list itself goes.
    Clear();
}

// The lock is released on both ways out, and an exception travels on to the caller after that.
// Results are plain error codes, which lets the callers return from anywhere inside their work.
template <class F> uint32_t TqmSimpleAliasHandler::Locked(F&& aWork)
{
    DependentList()->BeginWrite();
    try
    {
        uint32_t result = aWork();
        DependentList()->EndWrite();
        return result;
    }
    catch (...)
    {
        DependentList()->EndWrite();
        throw;
    }
}

// Until the list has taken the item nobody else refers to it, so a refused AddObject must free it
// here.
void TqmSimpleAliasHandler::AddItem(const std::u16string& aAlias, const std::u16string& aPath)
{
    auto* item = qmNew<TqmAliasItem>(aPath);
    try
    {
        sahList.AddObject(aAlias, item);
    }
    catch (...)
    {
        qmFree(item);
        throw;
    }
}

void TqmSimpleAliasHandler::DeleteItem(int aIndex)
{
    // The pointer is taken first, because after the Delete the index names another entry or none.
    TqmAliasItem* item = Item(aIndex);
    sahList.Delete(aIndex);
    qmFree(item);
}

void TqmSimpleAliasHandler::Clear()
{
    // Deleting from the end spares the list from moving the remaining entries.
    while (sahList.Count() > 0)
        DeleteItem(sahList.Count() - 1);
}

uint32_t TqmSimpleAliasHandler::Add(const std::u16string& aAlias, const std::u16string& aPath, bool aEnforce)
{
    return Locked(
        [&]() -> uint32_t
        {
            int index;
            // The name is tested before the folder is made, so a refused alias leaves no new
            // folder behind.
            if (sahList.Find(aAlias, index)) return qmNameNotUniqueErrorCode;
            if (aEnforce && !ForceDirectories(aPath)) return qmCannotAccessDirectoryErrorCode;
            AddItem(aAlias, aPath);
            return 0;
        });
}

uint32_t TqmSimpleAliasHandler::Delete(const std::u16string& aAlias)
{
    return Locked(
        [&]() -> uint32_t
        {
            int index;
            if (!sahList.Find(aAlias, index)) return qmUnknownDatabaseErrorCode;
            DeleteItem(index);
            return 0;
        });
}

uint32_t TqmSimpleAliasHandler::Modify(const std::u16string& aAlias, const std::u16string& aNewName,
                                       const std::u16string& aNewPath, bool aEnforce)
{
    return Locked(
        [&]() -> uint32_t
        {
            int index;
            const bool known = sahList.Find(aAlias, index);
            std::u16string path = aNewPath;
            // An empty new path means the present one, which only a known alias can supply.
            if (path.empty())
            {
                if (!known) return qmUnknownDatabaseErrorCode;
                path = Item(index)->Path;
            }
            if (!aNewName.empty() && aNewName != aAlias)
            {
                int other;
                if (sahList.Find(aNewName, other)) return qmNameNotUniqueErrorCode;
                if (!known) return qmUnknownDatabaseErrorCode;
                // Everything that could refuse the new alias is checked before the old one goes.
                if (aEnforce && !ForceDirectories(path)) return qmCannotAccessDirectoryErrorCode;
                // Both calls enter the lock a second time. Add gets False because the folder, if
                // wanted, was already made above.
                if (uint32_t result = Delete(aAlias)) return result;
                return Add(aNewName, path, false);
            }
            if (!known) return qmUnknownDatabaseErrorCode;
            if (aEnforce && !ForceDirectories(path)) return qmCannotAccessDirectoryErrorCode;
            // Without a new name the item stays where it is in the sorted list and only its path
            // changes.
            Item(index)->Path = path;
            return 0;
        });
}

uint32_t TqmSimpleAliasHandler::GetList(TqmAliasDescriptors& aList)
{
    return Locked(
        [&]() -> uint32_t
        {
            // The entries are appended; what the caller's list already holds stays in it.
            for (int i = 0; i < sahList.Count(); ++i)
                aList.push_back({sahList.Strings(i), Item(i)->Path});
            return 0;
        });
}

uint32_t TqmSimpleAliasHandler::GetPath(const std::u16string& aAlias, std::u16string& aPath)
{
    return Locked(
        [&]() -> uint32_t
        {
            int index;
            if (!sahList.Find(aAlias, index)) return qmUnknownDatabaseErrorCode;
            aPath = Item(index)->Path;
            return 0;
        });
}

} // namespace qm
