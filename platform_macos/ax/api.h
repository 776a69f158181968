// The platform calls axline makes, declared once, with the platform's own names and C types.
//
// Written from what the system relies on: every Accessibility, CoreFoundation and CoreGraphics
// call used anywhere in axline is listed here and nowhere else. The types are opaque references
// laid out as the platform lays them out, so the same code links against the real frameworks on
// macOS and against one of our own implementations (platform_sim, platform_linux) elsewhere.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- CoreFoundation basics ----
typedef unsigned char Boolean;
typedef unsigned char UInt8;
typedef uint16_t UniChar;
typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef uint32_t CFStringEncoding;

typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFNumber* CFNumberRef;
typedef CFIndex CFNumberType;

typedef struct {
  CFIndex location;
  CFIndex length;
} CFRange;

enum { kCFStringEncodingUTF8 = 0x08000100 };

extern const CFBooleanRef kCFBooleanTrue;
extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeID CFGetTypeID(CFTypeRef cf);
CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);

CFTypeID CFArrayGetTypeID(void);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);

CFTypeID CFBooleanGetTypeID(void);

// A dictionary's value for `key` (compared with CFEqual), borrowed; NULL when absent.
CFTypeID CFDictionaryGetTypeID(void);
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);

// CFNumberGetValue stores the number converted to `type` and answers true only when that
// conversion lost nothing.
enum {
  kCFNumberSInt32Type = 3,
  kCFNumberSInt64Type = 4,
  kCFNumberFloat64Type = 6,
  kCFNumberIntType = 9,
  kCFNumberDoubleType = 13
};
CFTypeID CFNumberGetTypeID(void);
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value_out);

CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes,
                                    CFIndex byte_count, CFStringEncoding encoding,
                                    Boolean is_external_representation);
CFIndex CFStringGetLength(CFStringRef string);
void CFStringGetCharacters(CFStringRef string, CFRange range, UniChar* buffer);
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
CFIndex CFStringGetBytes(CFStringRef string, CFRange range, CFStringEncoding encoding,
                         UInt8 loss_byte, Boolean is_external_representation, UInt8* buffer,
                         CFIndex max_buffer_length, CFIndex* used_buffer_length);

// ---- Accessibility ----
typedef const struct __AXUIElement* AXUIElementRef;
typedef const struct __AXValue* AXValueRef;
typedef int32_t AXError;
typedef uint32_t AXValueType;
typedef uint32_t CGWindowID;

// A call that could not be completed: among others, one that ran out of time.
enum { kAXErrorSuccess = 0, kAXErrorCannotComplete = -25204 };
enum { kAXValueCGPointType = 1, kAXValueCGSizeType = 2 };

// Points and sizes as AXValueGetValue fills them: two doubles each.
typedef struct {
  double x;
  double y;
} CGPoint;
typedef struct {
  double width;
  double height;
} CGSize;
typedef struct {
  CGPoint origin;
  CGSize size;
} CGRect;

Boolean AXIsProcessTrusted(void);
CFTypeID AXUIElementGetTypeID(void);
AXUIElementRef AXUIElementCreateApplication(pid_t pid);
AXError AXUIElementCopyAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                      CFTypeRef* value);
AXError AXUIElementCopyActionNames(AXUIElementRef element, CFArrayRef* names);
AXError AXUIElementIsAttributeSettable(AXUIElementRef element, CFStringRef attribute,
                                       Boolean* settable);
AXError AXUIElementSetAttributeValue(AXUIElementRef element, CFStringRef attribute,
                                     CFTypeRef value);
AXError AXUIElementPerformAction(AXUIElementRef element, CFStringRef action);
AXError AXUIElementGetPid(AXUIElementRef element, pid_t* pid);
Boolean AXValueGetValue(AXValueRef value, AXValueType type, void* value_out);

// The element that stands for the whole system (owned by the caller).
AXUIElementRef AXUIElementCreateSystemWide(void);
// How long calls on `element` wait for its application before failing with
// kAXErrorCannotComplete; on the system-wide element, the default for every element of this
// process. 0 restores the platform's default.
AXError AXUIElementSetMessagingTimeout(AXUIElementRef element, float timeout_in_seconds);

// Private entry point of the same framework: the window number of a window element.
AXError _AXUIElementGetWindow(AXUIElementRef element, CGWindowID* window);

// ---- CoreGraphics event sources ----
typedef int32_t CGEventSourceStateID;
typedef uint32_t CGEventType;
typedef double CFTimeInterval;

enum { kCGEventSourceStateHIDSystemState = 1 };
#define kCGAnyInputEventType ((CGEventType)(~0u))

CFTimeInterval CGEventSourceSecondsSinceLastEventType(CGEventSourceStateID state,
                                                      CGEventType event_type);

// ---- CoreGraphics window list ----
typedef uint32_t CGWindowListOption;

enum { kCGWindowListOptionOnScreenOnly = 1u << 0, kCGWindowListExcludeDesktopElements = 1u << 4 };
#define kCGNullWindowID ((CGWindowID)0)

// The window server's windows, front to back: an owned array of dictionaries, or NULL when no
// window server answers (outside a graphical session).
CFArrayRef CGWindowListCopyWindowInfo(CGWindowListOption option, CGWindowID relative_to_window);

// Keys of each window's dictionary. Number, owner pid and layer are numbers, bounds a rectangle's
// dictionary; the name is optional (left out without the Screen Recording permission).
extern const CFStringRef kCGWindowNumber;
extern const CFStringRef kCGWindowOwnerPID;
extern const CFStringRef kCGWindowName;
extern const CFStringRef kCGWindowBounds;
extern const CFStringRef kCGWindowLayer;

// C bool, not Boolean: this is how the framework answers.
bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dictionary, CGRect* rect);

#ifdef __cplusplus
}
#endif
