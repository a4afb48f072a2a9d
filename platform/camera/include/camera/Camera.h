// A client's connection to a camera of the camera service. On this host the service is a fake
// that runs in the client's process, described by "<root>/.platform/camera.conf", journalling
// its calls in "<root>/.platform/camera" and pumping preview frames on a thread of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "binder/IMemory.h"
#include "gui/IGraphicBufferProducer.h"
#include "utils/Errors.h"
#include "utils/RefBase.h"
#include "utils/String16.h"

namespace android {

enum {
  CAMERA_MSG_ERROR = 0x0001,
  CAMERA_MSG_SHUTTER = 0x0002,
  CAMERA_MSG_FOCUS = 0x0004,
  CAMERA_MSG_ZOOM = 0x0008,
  CAMERA_MSG_PREVIEW_FRAME = 0x0010,
};

// Preview callback flags: bit 0 enables the frame callback.
enum {
  CAMERA_FRAME_CALLBACK_FLAG_ENABLE_MASK = 0x01,
  CAMERA_FRAME_CALLBACK_FLAG_ONE_SHOT_MASK = 0x02,
  CAMERA_FRAME_CALLBACK_FLAG_COPY_OUT_MASK = 0x04,
};

enum { CAMERA_FACING_BACK = 0, CAMERA_FACING_FRONT = 1 };

struct CameraInfo {
  int facing = CAMERA_FACING_BACK;
  int orientation = 0;
};

struct camera_frame_metadata_t;

// What a camera reports to its client, on the service's threads.
class CameraListener : public virtual RefBase {
 public:
  virtual void notify(int32_t msgType, int32_t ext1, int32_t ext2) = 0;
  virtual void postData(int32_t msgType, const sp<IMemory>& dataPtr,
                        camera_frame_metadata_t* metadata) = 0;
  virtual void postDataTimestamp(int64_t timestamp, int32_t msgType,
                                 const sp<IMemory>& dataPtr) = 0;

 protected:
  ~CameraListener() override = default;
};

class CameraService;

class Camera : public virtual RefBase {
 public:
  static constexpr int USE_CALLING_UID = -1;
  static constexpr int USE_CALLING_PID = -1;

  static int32_t getNumberOfCameras();
  static status_t getCameraInfo(int cameraId, CameraInfo* cameraInfo);
  // Null when there is no such camera or it cannot be opened.
  static sp<Camera> connect(int cameraId, const String16& clientPackageName, int clientUid,
                            int clientPid);

  // The camera's state: 0 when it works.
  status_t getStatus() const;
  void disconnect();
  std::string getParameters() const;
  status_t setParameters(const std::string& params);
  status_t setPreviewTarget(const sp<IGraphicBufferProducer>& bufferProducer);
  void setPreviewCallbackFlags(int flags);
  void setListener(const sp<CameraListener>& listener);
  status_t startPreview();
  void stopPreview();
  bool previewEnabled() const;

 private:
  explicit Camera(sp<CameraService> service);
  ~Camera() override;
  sp<CameraService> service_;
};

}  // namespace android
