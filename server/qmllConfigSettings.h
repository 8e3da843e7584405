#pragma once
// The concrete setting list and configuration store the engine's components describe and keep their
// configuration in: a setting list that owns its settings, and a store in memory that keeps per
// component the values by key (letter case ignored) together with the error text the components
// append while loading.

#include "foundation/qmllComponent.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm
{

class TqmConfigSettings : public TqmBaseSettings
{
  public:
    TqmBaseSetting* GetSetting(int32_t anIndex) override { return fSettings.at(size_t(anIndex)).get(); }
    void SetSetting(int32_t anIndex, TqmBaseSetting* aValue) override
    {
        fSettings.at(size_t(anIndex)).reset(aValue);
    }
    int32_t Count() override { return int32_t(fSettings.size()); }
    TqmBaseSetting* AddSetting(TqmBaseSetting* aSetting) override;
    void RemoveSetting(int32_t aIndex) override;
    // The setting of that name (letter case ignored); nil when none.
    TqmBaseSetting* FindSetting(std::u16string_view aName);

  private:
    std::vector<std::unique_ptr<TqmBaseSetting>> fSettings;
};

// A new setting whose property name equals its name, added to aSettings.
TqmBaseSetting* qmAddSetting(TqmBaseSettings& aSettings, const std::u16string& aName, TqmSettingType aType,
                             const Variant& aDefault);

class TqmMemoryComponentConfiguration : public TqmBaseComponentConfiguration
{
  public:
    using TqmBaseComponentConfiguration::TqmBaseComponentConfiguration;

    void SetValue(const std::u16string& aName, const Variant& aValue) override;
    // aDefault when the key was never set.
    Variant GetValue(const std::u16string& aName, const Variant& aDefault) override;
    void SetValueStream(const std::u16string& aName, TStream& aStream) override;
    // Appends the stored bytes (none when the key was never set).
    void GetValueStream(const std::u16string& aName, TStream& aStream) override;
    bool HasValue(const std::u16string& aName) const;

  private:
    struct TextLess
    {
        bool operator()(const std::u16string& a, const std::u16string& b) const;
    };
    std::map<std::u16string, Variant, TextLess> fValues;
    std::map<std::u16string, std::vector<uint8_t>, TextLess> fStreams;
};

class TqmMemoryServerConfiguration : public TqmBaseServerConfiguration
{
  public:
    TqmMemoryServerConfiguration() : TqmBaseServerConfiguration(u"") {}

    void EnsureComponentConfiguration(const std::u16string& aComponent, TqmBaseSettings& aSettings) override;
    // Made on first request.
    TqmBaseComponentConfiguration* GetComponentConfiguration(const std::u16string& aComponent) override;
    void Save() override {}

  private:
    std::map<std::u16string, std::unique_ptr<TqmMemoryComponentConfiguration>> fComponents;
};

// Appends a line to the error text of aConfig's store (nothing without a store).
void qmAddConfigError(TqmBaseComponentConfiguration& aConfig, const std::u16string& aLine);

} // namespace qm
