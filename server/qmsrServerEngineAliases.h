#pragma once
// Alias handlers: an alias is a name for a database folder. The server engine owns one handler; a
// session's alias operations and DatabaseOpen with alias type "Name" go through it. The simple handler
// keeps the aliases in memory (names compared without regard to case) and takes part in the engine's
// configuration and settings stream.
//
// Locking: lookups and changes run under the component's dependents-list lock (re-entrant, so Modify
// may call Delete and Add while holding it); Clear takes none (loading and destruction only).

#include "foundation/qmllComponent.h"
#include "server/qmsdServerEngineTypes.h"

#include <cstdint>
#include <string>

namespace qm
{

class TqmBaseAliasHandler : public TqmComponent
{
    QM_CLASS(TqmBaseAliasHandler)

  public:
    using TqmComponent::TqmComponent;

    virtual void Clear() = 0;
    // 10009 for a known alias; aEnforce creates the folder with its missing parents (9219 when that
    // fails).
    virtual uint32_t Add(const std::u16string& aAlias, const std::u16string& aPath, bool aEnforce) = 0;
    // 10014 for an unknown alias.
    virtual uint32_t Delete(const std::u16string& aAlias) = 0;
    // An empty new name or path keeps the old one; a rename to a known alias gives 10009.
    virtual uint32_t Modify(const std::u16string& aAlias, const std::u16string& aNewName,
                            const std::u16string& aNewPath, bool aEnforce) = 0;
    // Appends one descriptor per alias, in name order.
    virtual uint32_t GetList(TqmAliasDescriptors& aList) = 0;
    virtual uint32_t GetPath(const std::u16string& aAlias, std::u16string& aPath) = 0;
    bool IsAlias(const std::u16string& aAlias);

    // One setting "Aliases"; the key holds "alias=path" pairs separated by ';'. Loading reports an
    // invalid alias name (not activated) and a missing folder in the store's error text.
    void GetConfigSettings(TqmBaseSettings& aSettings) override;
    void LoadConfig(TqmBaseComponentConfiguration& aConfig) override;
    void SaveConfig(TqmBaseComponentConfiguration& aConfig) override;
    // After the component's part: Integer 1, then a list of alias and path strings.
    void LoadSettingsFromStream(TqmReader& aReader) override;
    void SaveSettingsToStream(TqmWriter& aWriter) override;
};

// The folder of one alias.
class TqmAliasItem : public TqmObject
{
  public:
    explicit TqmAliasItem(const std::u16string& aPath) : Path(aPath) {}
    std::u16string Path;
};

class TqmSimpleAliasHandler : public TqmBaseAliasHandler
{
    QM_CLASS(TqmSimpleAliasHandler)

  public:
    explicit TqmSimpleAliasHandler(TComponent* aOwner);
    ~TqmSimpleAliasHandler() override;

    void Clear() override;
    uint32_t Add(const std::u16string& aAlias, const std::u16string& aPath, bool aEnforce) override;
    uint32_t Delete(const std::u16string& aAlias) override;
    uint32_t Modify(const std::u16string& aAlias, const std::u16string& aNewName,
                    const std::u16string& aNewPath, bool aEnforce) override;
    uint32_t GetList(TqmAliasDescriptors& aList) override;
    uint32_t GetPath(const std::u16string& aAlias, std::u16string& aPath) override;

  private:
    // Runs aWork under the dependents-list lock.
    template <class F> uint32_t Locked(F&& aWork);

    TqmAliasItem* Item(int aIndex) const { return static_cast<TqmAliasItem*>(sahList.Objects(aIndex)); }
    void AddItem(const std::u16string& aAlias, const std::u16string& aPath);
    void DeleteItem(int aIndex);

    // Alias name -> its item (owned), sorted, names compared without regard to case.
    TStringList sahList;
};

} // namespace qm
