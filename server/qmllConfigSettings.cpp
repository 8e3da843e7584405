/*
 * Keeps setting descriptions in an owning list and component configuration in memory maps. A
 * component's values and streams are separate maps under the same case-blind key order, so
 * HasValue does not see a key stored only as a stream. The server configuration creates component
 * stores on demand and hands out pointers it continues to own.
 */
#include "server/qmllConfigSettings.h"

#include "platform/StringList.h"

namespace qm
{

TqmBaseSetting* TqmConfigSettings::AddSetting(TqmBaseSetting* aSetting)
{
    // The list owns the setting from here on. The returned pointer survives growth of the vector,
    // which moves the owners and not the settings.
    fSettings.emplace_back(aSetting);
    return aSetting;
}

void TqmConfigSettings::RemoveSetting(int32_t aIndex)
{
    // Called for its range check alone: a bad index, negative ones included, throws here before
    // erase could act on an invalid iterator.
    fSettings.at(size_t(aIndex));
    fSettings.erase(fSettings.begin() + aIndex);
}

TqmBaseSetting* TqmConfigSettings::FindSetting(std::u16string_view aName)
{
    // AddSetting does not refuse duplicate names, so the earliest match wins.
    for (auto& setting : fSettings)
        if (StringListCompare(setting->Name, aName, false) == 0) return setting.get();
    return nullptr;
}

TqmBaseSetting* qmAddSetting(TqmBaseSettings& aSettings, const std::u16string& aName, TqmSettingType aType,
                             const Variant& aDefault)
{
    auto* setting = new TqmBaseSetting;
    setting->Name = aName;
    setting->PropertyName = aName;
    setting->SettingType = aType;
    setting->DefaultValue = aDefault;
    return aSettings.AddSetting(setting);
}

bool TqmMemoryComponentConfiguration::TextLess::operator()(const std::u16string& a,
                                                           const std::u16string& b) const
{
    return StringListCompare(a, b, false) < 0;
}

void TqmMemoryComponentConfiguration::SetValue(const std::u16string& aName, const Variant& aValue)
{
    // A key that differs only in letter case overwrites the value and keeps the spelling first
    // stored.
    fValues[aName] = aValue;
}

Variant TqmMemoryComponentConfiguration::GetValue(const std::u16string& aName, const Variant& aDefault)
{
    auto it = fValues.find(aName);
    return it == fValues.end() ? aDefault : it->second;
}

bool TqmMemoryComponentConfiguration::HasValue(const std::u16string& aName) const
{
    return fValues.count(aName) > 0;
}

void TqmMemoryComponentConfiguration::SetValueStream(const std::u16string& aName, TStream& aStream)
{
    // Takes the bytes from the current position to the end: size 10 at position 4 stores 6.
    std::vector<uint8_t> bytes(size_t(aStream.Size() - aStream.Position()));
    if (!bytes.empty()) aStream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    fStreams[aName] = std::move(bytes);
}

void TqmMemoryComponentConfiguration::GetValueStream(const std::u16string& aName, TStream& aStream)
{
    auto it = fStreams.find(aName);
    if (it != fStreams.end() && !it->second.empty())
        aStream.WriteBuffer(it->second.data(), int64_t(it->second.size()));
}

void TqmMemoryServerConfiguration::EnsureComponentConfiguration(const std::u16string& aComponent,
                                                                TqmBaseSettings&)
{
    GetComponentConfiguration(aComponent);
}

TqmBaseComponentConfiguration*
TqmMemoryServerConfiguration::GetComponentConfiguration(const std::u16string& aComponent)
{
    // Makes an empty slot for an unknown name, filled just below. Unlike the value keys, component
    // names are told apart by letter case.
    auto& entry = fComponents[aComponent];
    if (!entry) entry = std::make_unique<TqmMemoryComponentConfiguration>(this);
    return entry.get();
}

void qmAddConfigError(TqmBaseComponentConfiguration& aConfig, const std::u16string& aLine)
{
    if (TqmBaseServerConfiguration* store = aConfig.Config())
        store->SetErrors(store->Errors() + aLine + u"\r\n");
}

} // namespace qm
