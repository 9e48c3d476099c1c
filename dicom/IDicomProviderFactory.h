#pragma once

#include <memory>

class wlProviderDicomFind;
class wlProviderDicomMPPS;
class wlProviderDicomMPPSRetrieve;

// What the worklist SCP needs to answer a request that reads or writes
// worklist.db: a provider per request, with its own data source (the MPPS
// providers share one writer). The SCP declares it and is handed an
// implementation when it is made: the program's provider factory, or a
// test's own.
//
// Threads: the create operations run on association threads, several at
// once.
class IDicomProviderFactory {
public:
    virtual ~IDicomProviderFactory() = default;

    // The provider of one Modality Worklist C-FIND request of the
    // association; null when none can be made (the request is then not
    // answered and the association aborted).
    virtual std::unique_ptr<wlProviderDicomFind> createFindProvider(unsigned int association) = 0;

    // The provider of the MPPS N-CREATE and N-SET requests of the
    // association; null likewise.
    virtual std::unique_ptr<wlProviderDicomMPPS> createMppsProvider(unsigned int association) = 0;

    // The provider of one MPPS N-GET request of the association; null
    // likewise.
    virtual std::unique_ptr<wlProviderDicomMPPSRetrieve> createMppsRetrieveProvider(unsigned int association) = 0;
};
