/*
 * Forwards client calls to one CameraService per Camera, which connect() builds from that camera's
 * entry in the configuration. The static calls read the configuration afresh, so an id checked
 * against an earlier count can be refused later if the file has changed in between.
 */
#include "camera/Camera.h"

#include <unistd.h>

#include "camera_conf.h"
#include "camera_service.h"

namespace android {

int32_t Camera::getNumberOfCameras() {
  return static_cast<int32_t>(camera_host::read_camera_conf().cameras.size());
}

status_t Camera::getCameraInfo(int cameraId, CameraInfo* cameraInfo) {
  const camera_host::CameraConf conf = camera_host::read_camera_conf();
  // The negative test comes before the cast, since -1 as size_t would be huge. With two cameras,
  // ids 0 and 1 pass; 2 returns BAD_VALUE and leaves *cameraInfo untouched.
  if (cameraId < 0 || static_cast<size_t>(cameraId) >= conf.cameras.size()) return BAD_VALUE;
  cameraInfo->facing = conf.cameras[cameraId].facing;
  cameraInfo->orientation = 0;
  return NO_ERROR;
}

sp<Camera> Camera::connect(int cameraId, const String16& clientPackageName, int clientUid,
                           int clientPid) {
  camera_host::CameraConf conf = camera_host::read_camera_conf();
  if (cameraId < 0 || static_cast<size_t>(cameraId) >= conf.cameras.size() ||
      !conf.cameras[cameraId].connect) {
    return nullptr;
  }
  // -1 is replaced by this process's own id, so the journal line shows real numbers.
  const long uid = clientUid == USE_CALLING_UID ? static_cast<long>(getuid()) : clientUid;
  const long pid = clientPid == USE_CALLING_PID ? static_cast<long>(getpid()) : clientPid;
  camera_host::journal("connect " + std::to_string(cameraId) + " " + clientPackageName.utf8() +
                       " uid=" + std::to_string(uid) + " pid=" + std::to_string(pid));
  // The description is moved out of the local conf, so that entry must not be read after this
  // line.
  sp<CameraService> service(new CameraService(cameraId, std::move(conf.cameras[cameraId])));
  return sp<Camera>(new Camera(service));
}

Camera::Camera(sp<CameraService> service) : service_(std::move(service)) {}

// Runs even when the client has already called disconnect(), so the service has to accept the call
// twice.
Camera::~Camera() { service_->disconnect(); }

status_t Camera::getStatus() const {
  // Every query adds a journal line, so a client that polls the status shows up there once per
  // call.
  camera_host::journal("status " + std::to_string(service_->id()) + " " +
                       std::to_string(service_->status()));
  return service_->status();
}

void Camera::disconnect() { service_->disconnect(); }
std::string Camera::getParameters() const { return service_->parameters(); }
status_t Camera::setParameters(const std::string& params) {
  return service_->setParameters(params);
}
status_t Camera::setPreviewTarget(const sp<IGraphicBufferProducer>& bufferProducer) {
  return service_->setPreviewTarget(bufferProducer);
}
void Camera::setPreviewCallbackFlags(int flags) { service_->setCallbackFlags(flags); }
void Camera::setListener(const sp<CameraListener>& listener) { service_->setListener(listener); }
status_t Camera::startPreview() { return service_->startPreview(); }
void Camera::stopPreview() { service_->stopPreview(); }
bool Camera::previewEnabled() const { return service_->previewEnabled(); }

}  // namespace android
