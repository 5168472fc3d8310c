// The process's services on Windows: DPI awareness, a single-threaded COM apartment, the
// Direct2D, DirectWrite and imaging factories and the table of text styles. Bootrelay draws
// nothing; they are created because the product's start-up creates them, and a failure to create
// one stops the program.
#include <windows.h>
#include <d2d1.h>
#include <dwrite.h>
#include <wincodec.h>

#include <array>
#include <vector>

#include "bootrelay/environment/environment.h"

namespace bootrelay::internal {
namespace {

// One text style of the product's windows.
struct TextStyle {
  const wchar_t* family;
  float size;  // device-independent pixels
  DWRITE_FONT_WEIGHT weight;
  DWRITE_FONT_STYLE style;
  DWRITE_FONT_STRETCH stretch;
};

constexpr DWRITE_FONT_WEIGHT kNormal = DWRITE_FONT_WEIGHT_NORMAL;
constexpr DWRITE_FONT_WEIGHT kBold = DWRITE_FONT_WEIGHT_BOLD;
constexpr DWRITE_FONT_STYLE kUpright = DWRITE_FONT_STYLE_NORMAL;
constexpr DWRITE_FONT_STRETCH kStretch = DWRITE_FONT_STRETCH_NORMAL;
constexpr const wchar_t* kUiFont = L"Meiryo UI";
constexpr const wchar_t* kTableFont = L"MS Gothic";
constexpr const wchar_t* kLocale = L"ja-JP";

constexpr std::array<TextStyle, 23> kTextStyles = {{
    {kUiFont, 9.0f, kNormal, kUpright, kStretch},
    {kUiFont, 9.0f, kBold, kUpright, kStretch},
    {kUiFont, 10.0f, kNormal, kUpright, kStretch},
    {kUiFont, 10.0f, kBold, kUpright, kStretch},
    {kUiFont, 11.0f, kNormal, kUpright, kStretch},
    {kUiFont, 11.0f, kBold, kUpright, kStretch},
    {kUiFont, 12.0f, kNormal, kUpright, kStretch},
    {kUiFont, 12.0f, kBold, kUpright, kStretch},
    {kUiFont, 14.0f, kNormal, kUpright, kStretch},
    {kUiFont, 14.0f, kBold, kUpright, kStretch},
    {kUiFont, 16.0f, kNormal, kUpright, kStretch},
    {kUiFont, 16.0f, kBold, kUpright, kStretch},
    {kUiFont, 18.0f, kBold, kUpright, kStretch},
    {kUiFont, 20.0f, kBold, kUpright, kStretch},
    {kUiFont, 24.0f, kBold, kUpright, kStretch},
    {kTableFont, 9.0f, kNormal, kUpright, kStretch},
    {kTableFont, 10.0f, kNormal, kUpright, kStretch},
    {kTableFont, 11.0f, kNormal, kUpright, kStretch},
    {kTableFont, 12.0f, kNormal, kUpright, kStretch},
    {kTableFont, 12.0f, kBold, kUpright, kStretch},
    {kTableFont, 14.0f, kNormal, kUpright, kStretch},
    {kTableFont, 16.0f, kNormal, kUpright, kStretch},
    {kTableFont, 16.0f, kBold, kUpright, kStretch},
}};

template <typename T>
void Release(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

struct Services {
  bool com_entered = false;
  ID2D1Factory* direct2d = nullptr;
  IDWriteFactory* direct_write = nullptr;
  IWICImagingFactory* imaging = nullptr;
  std::vector<IDWriteTextFormat*> text_styles;
};

Services g_services;  // main thread only

void ReleaseTextStyles() {
  for (IDWriteTextFormat*& format : g_services.text_styles) Release(format);
  g_services.text_styles.clear();
}

// The styles are made from the DirectWrite factory; one that cannot be made (a font the system
// lacks is not among the reasons: DirectWrite falls back when text is laid out) stays empty.
void BuildTextStyles() {
  ReleaseTextStyles();
  for (const TextStyle& style : kTextStyles) {
    IDWriteTextFormat* format = nullptr;
    if (FAILED(g_services.direct_write->CreateTextFormat(style.family, nullptr, style.weight,
                                                         style.style, style.stretch, style.size,
                                                         kLocale, &format))) {
      format = nullptr;
    }
    g_services.text_styles.push_back(format);
  }
}

// Windows 10 1703 and later; elsewhere the process keeps the system's default, as it would
// without the call.
void SetDpiUnaware() {
  using SetContextFn = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  const auto set_context = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set_context != nullptr) (void)set_context(DPI_AWARENESS_CONTEXT_UNAWARE);
}

}  // namespace

bool StartPlatformServices(ServiceStep* failed) {
  SetDpiUnaware();
  // S_FALSE (already entered on this thread) is success, and must be balanced too.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    *failed = ServiceStep::kComApartment;
    return false;
  }
  g_services.com_entered = true;
  if (FAILED(D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, __uuidof(ID2D1Factory), nullptr,
                               reinterpret_cast<void**>(&g_services.direct2d)))) {
    g_services.direct2d = nullptr;
    *failed = ServiceStep::kDirect2DFactory;
    return false;
  }
  if (FAILED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                 reinterpret_cast<IUnknown**>(&g_services.direct_write)))) {
    g_services.direct_write = nullptr;
    *failed = ServiceStep::kDirectWriteFactory;
    return false;
  }
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory,
                              reinterpret_cast<void**>(&g_services.imaging)))) {
    g_services.imaging = nullptr;
    *failed = ServiceStep::kImagingFactory;
    return false;
  }
  BuildTextStyles();
  return true;
}

// Releases in the order the product's teardown does, each only when present. The apartment is
// left only when it was entered: CoUninitialize must balance a successful CoInitializeEx.
void StopPlatformServices() {
  ReleaseTextStyles();
  Release(g_services.direct_write);
  Release(g_services.imaging);
  Release(g_services.direct2d);
  if (g_services.com_entered) {
    CoUninitialize();
    g_services.com_entered = false;
  }
}

}  // namespace bootrelay::internal
