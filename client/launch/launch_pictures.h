#pragma once

#include <QPixmap>

namespace kavu::client {

// The session window's status images, by their index in the status bar's image list.
enum StatusImage {
  kImageTlsAccepted = 0,
  kImageTlsQuestionable = 1,
  kImageNotConnected = 2,
  kImageConnected = 3,
  kImageHttpProxy = 4,
  kImageDrives = 5,
  kImageDevices = 7,
  kImagePrinters = 8,
  kImagePorts = 10,
};
inline constexpr int kStatusImageSize = 16;
// A 16x16 picture; a null pixmap for an index the list does not hold.
QPixmap StatusImagePicture(int index);

// The connecting window's pictures: the workstation and the server at the sides, the
// progress strip's frames between them, and the TLS and HTTP proxy badges.
inline constexpr int kProgressFrames = 12;
inline constexpr int kProgressWidth = 70, kProgressHeight = 6;
inline constexpr int kSidePictureSize = 49;
inline constexpr int kBadgeSize = 25;
QPixmap ProgressFrame(int frame);  // frame modulo kProgressFrames
QPixmap WorkstationPicture();
QPixmap ServerPicture();
QPixmap TlsBadge();
QPixmap HttpBadge();

}  // namespace kavu::client
