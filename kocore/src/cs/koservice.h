#pragma once
// KoService: something addressable on a channel by a service id: the database manager, the
// buckets and their cursors. The id comes from the database's service registry when the object
// registers; a database that serves no clients leaves it 0.
#include <cstdint>

class KoBase;
class KoChannel;
class KoString;

// Service classes of the storage engine's services.
constexpr uint16_t kKoServiceDbManager = 0xAA30;
constexpr uint16_t kKoServiceBucket = 0xAA40;
constexpr uint16_t kKoServiceCursor = 0xAA50;

// Answer of a service that serves no requests.
constexpr int kKoServiceNoHandler = -2998;

class KoService {
 public:
  KoService(KoBase* base, uint16_t serviceClass) : base_(base), serviceClass_(serviceClass) {}
  KoService(const KoService&) = delete;
  KoService& operator=(const KoService&) = delete;

  virtual void GetName(KoString& out) = 0;
  virtual void GetKeyName(KoString& out) = 0;
  virtual ~KoService() = default;
  virtual int HandleRequest(KoChannel* /*channel*/) { return kKoServiceNoHandler; }

  KoBase* GetBase() const { return base_; }
  uint16_t GetServiceClass() const { return serviceClass_; }
  uint32_t GetServiceId() const { return serviceId_; }
  void SetServiceId(uint32_t id) { serviceId_ = id; }

 private:
  KoBase* base_;
  uint16_t serviceClass_;
  uint32_t serviceId_ = 0;
};
