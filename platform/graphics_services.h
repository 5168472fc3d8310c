// The graphics services a Windows program of the product creates at start-up, before any window:
// DPI unawareness, a single-threaded COM apartment on the calling thread, the Direct2D,
// DirectWrite and imaging (WIC) factories and the text styles of the product's windows. POSIX has
// none of them: there Start succeeds and makes nothing.
#pragma once

#include <cstdint>

namespace platform {

// The steps of Start that can fail, in their order.
enum class GraphicsStep : std::uint32_t {
  kComApartment = 1,        // CoInitializeEx(COINIT_APARTMENTTHREADED)
  kDirect2DFactory = 2,     // D2D1CreateFactory, single-threaded
  kDirectWriteFactory = 3,  // DWriteCreateFactory, shared
  kImagingFactory = 4,      // CoCreateInstance(CLSID_WICImagingFactory2)
};

// Main thread only: Start, Stop and the thread that entered the apartment are one.
class GraphicsServices {
 public:
  virtual ~GraphicsServices() = default;
  // Creates the services in the order above. False with `*failed` at the first step that fails;
  // what was made before it stays until Stop.
  [[nodiscard]] virtual bool Start(GraphicsStep* failed) = 0;
  // Releases what Start made, each only when present (safe after a failed Start or none), and
  // leaves the apartment only when Start entered it.
  virtual void Stop() = 0;
};

// The process's real services (static lifetime).
GraphicsServices& SystemGraphicsServices();

}  // namespace platform
