#pragma once
// Several filters of one kind on one cursor: the hub accepts a buffer only when every member accepts
// it (an inactive member accepts everything). Each member keeps its own identifier, so a client can
// activate, deactivate and remove it alone; a hub that is left with one member gives way to it.

#include "dictionary/qmsdFilterEngine.h"

#include <vector>

namespace qm
{

class TqmFilterDescriptorHub : public TqmBaseFilterDescriptor
{
    QM_CLASS(TqmFilterDescriptorHub)

  public:
    TqmFilterDescriptorHub() = default;
    // The members, last first.
    ~TqmFilterDescriptorHub() override;

    // The hub owns aFilter.
    void AddFilter(TqmBaseFilterDescriptor* aFilter);
    void RemoveFilter(int32_t aIndex);
    void RemoveFilter(TqmBaseFilterDescriptor* aFilter);
    TqmBaseFilterDescriptor* fdhGetFilter(int32_t aIndex) const { return fdhList.at(size_t(aIndex)); }
    int32_t FilterCount() const { return int32_t(fdhList.size()); }
    void WriteInfo(IqmExceptionDataContainer* aContainer) override;

  private:
    std::vector<TqmBaseFilterDescriptor*> fdhList;
};

class TqmFilterEngineHub : public TqmBaseFilterEngine
{
    QM_CLASS(TqmFilterEngineHub)

  public:
    // A member per member descriptor of a TqmFilterDescriptorHub (nil: no member).
    TqmFilterEngineHub(TqmBaseFilterDescriptor* aDescriptor, IqmFieldsSource* aFieldsSource);
    // aFilter1 and aFilter2 become the members, in that order.
    TqmFilterEngineHub(TqmBaseFilterEngine* aFilter1, TqmBaseFilterEngine* aFilter2);
    ~TqmFilterEngineHub() override;

    bool GetActive() override;
    TqmBaseFilterEngine* Duplicate(IqmFieldsSource* aFieldsSource) override;
    TqmBaseFilterDescriptor* CreateDescriptor() override;
    bool MatchesBuffer(const void* aBuffer) override;
    // The hub's own id frees it whole; a member's id frees that member, and a hub left with one
    // member (or none) puts it (or nil) into aFilterVar and frees itself.
    uint32_t RemoveFilter(TqmFilterID aFilterID, TqmBaseFilterEngine*& aFilterVar) override;
    uint32_t ActivateFilter(TqmFilterID aFilterID) override;
    uint32_t DeactivateFilter(TqmFilterID aFilterID) override;
    void Disconnect() override;
    bool IsEvalLocal() override;
    bool IsEvalRemote() override;

    void AddFilter(TqmBaseFilterEngine* aFilter) { fehList.push_back(aFilter); }
    TqmBaseFilterEngine* fehGetFilter(int32_t aIndex) const { return fehList.at(size_t(aIndex)); }
    int32_t FilterCount() const { return int32_t(fehList.size()); }

  private:
    uint32_t Switch(TqmFilterID aFilterID, bool aActivate);
    void FreeMembers();

    std::vector<TqmBaseFilterEngine*> fehList;
};

// Registration of both hub classes in their families (server start and stop).
void qmRegisterFilterHubs();
void qmUnregisterFilterHubs();

} // namespace qm
