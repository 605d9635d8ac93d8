// A test stand-in for the PipeWire source: an element named "pipewiresrc" (its type
// name gives instances the default names "pipewiresrc0", ...) with the
// properties "fd", "path" and (unless told otherwise) "on-disconnect", producing BGRA
// frames of a fixed pattern. Pixel (x, y) is B = x, G = y, R = 0x80, A = 0xff (x and y
// modulo 256); padding bytes past each row are 0xee.
//
// Steered by VELTO_FAKE_PIPEWIRESRC, a comma-separated list of key=value:
//   width, height, stride    frame size and row stride in bytes (64, 48, 320)
//   interval_ms              pause between frames (2)
//   delay_ms                 pause before the first frame (0)
//   stall=1                  never produce a frame
//   error_after=N            after N frames the source posts an error and stops
//   eos_after=N              after N frames the source ends the stream
//   other_error_after=N      after N frames the element downstream posts an error
//   no_on_disconnect=1       the element has no "on-disconnect" property
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The defaults hold for keys the variable leaves out. The three counts use -1 for "off" because 0
// is a real setting: error_after=0 fails before the first frame. A default row has 64 * 4 = 256
// bytes of pixels in a stride of 320, which leaves 64 bytes of padding.
struct Steering {
  int width = 64;
  int height = 48;
  int stride = 320;
  int interval_ms = 2;
  int delay_ms = 0;
  bool stall = false;
  long error_after = -1;
  long eos_after = -1;
  long other_error_after = -1;
  bool no_on_disconnect = false;
};

// Items without "=" and unknown keys are skipped, and a repeated key takes its last value. A value
// strtol cannot read counts as 0, so "stall=yes" leaves stall off.
Steering read_steering() {
  Steering s;
  const char* env = std::getenv("VELTO_FAKE_PIPEWIRESRC");
  if (!env) return s;
  std::string text(env);
  std::size_t pos = 0;
  // pos may equal the text's size, after a trailing comma or for an empty text; substr then gives
  // an empty item, which is skipped. The last item sets pos to size + 1, and that ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq);
    long v = std::strtol(item.c_str() + eq + 1, nullptr, 10);
    if (key == "width") s.width = static_cast<int>(v);
    else if (key == "height") s.height = static_cast<int>(v);
    else if (key == "stride") s.stride = static_cast<int>(v);
    else if (key == "interval_ms") s.interval_ms = static_cast<int>(v);
    else if (key == "delay_ms") s.delay_ms = static_cast<int>(v);
    else if (key == "stall") s.stall = v != 0;
    else if (key == "error_after") s.error_after = v;
    else if (key == "eos_after") s.eos_after = v;
    else if (key == "other_error_after") s.other_error_after = v;
    else if (key == "no_on_disconnect") s.no_on_disconnect = v != 0;
  }
  return s;
}

}  // namespace

G_BEGIN_DECLS

enum { PROP_0, PROP_FD, PROP_PATH, PROP_ON_DISCONNECT };

// GObject allocates this struct zero-filled and runs no C++ constructors, so pipe_wire_src_init
// assigns the fields. The parent must stay the first member, since the casts between GstBaseSrc,
// GstPushSrc and this type rely on a shared address.
struct PipeWireSrc {
  GstPushSrc parent;
  Steering steering;
  int fd;
  gchar* path;
  int on_disconnect;
  // Frames handed out since the last start; the "after N" settings are compared with it.
  long produced;
  // The one prepared frame, owned by the element from start to stop and null outside that span.
  GstBuffer* frame;
  // Set and cleared by unlock and unlock_stop while create may be waiting on the streaming thread,
  // hence atomic. It is made with new in init and deleted in finalize.
  std::atomic<bool>* flushing;
};

struct PipeWireSrcClass {
  GstPushSrcClass parent_class;
};

GType pipe_wire_src_get_type(void);
// The macro generates pipe_wire_src_get_type and pipe_wire_src_parent_class and declares the init
// and class_init functions as file-level statics, so those two have to be defined outside the
// unnamed namespace.
G_DEFINE_TYPE(PipeWireSrc, pipe_wire_src, GST_TYPE_PUSH_SRC)

G_END_DECLS

namespace {

// g_once_init_enter lets one thread register the type while others wait, because a type name can
// be registered once per process. The value table is static since GObject keeps pointing at it;
// the entry with null names ends it.
GType on_disconnect_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    static const GEnumValue values[] = {
        {0, "none", "none"}, {1, "eos", "eos"}, {2, "error", "error"}, {0, nullptr, nullptr}};
    GType t = g_enum_register_static("PipeWireSrcOnDisconnect", values);
    g_once_init_leave(&type, t);
  }
  return type;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<PipeWireSrc*>(object);
  switch (id) {
    case PROP_FD: self->fd = g_value_get_int(value); break;
    case PROP_PATH:
      // The element owns its copy of the string. g_free accepts null, so the first assignment
      // needs no special case.
      g_free(self->path);
      self->path = g_value_dup_string(value);
      break;
    case PROP_ON_DISCONNECT: self->on_disconnect = g_value_get_enum(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = reinterpret_cast<PipeWireSrc*>(object);
  switch (id) {
    case PROP_FD: g_value_set_int(value, self->fd); break;
    case PROP_PATH: g_value_set_string(value, self->path); break;
    case PROP_ON_DISCONNECT: g_value_set_enum(value, self->on_disconnect); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Also covers an element whose frame is still held. The parent's finalize comes last, after the
// fields added here are released.
void finalize(GObject* object) {
  auto* self = reinterpret_cast<PipeWireSrc*>(object);
  g_free(self->path);
  if (self->frame) gst_buffer_unref(self->frame);
  delete self->flushing;
  G_OBJECT_CLASS(pipe_wire_src_parent_class)->finalize(object);
}

// Sets fixed caps from the steering instead of working them out with the peer. A framerate of 0/1
// means a variable rate in GStreamer. gst_base_src_set_caps takes no ownership, so the caps are
// released here whether or not it succeeds.
gboolean negotiate(GstBaseSrc* src) {
  auto* self = reinterpret_cast<PipeWireSrc*>(src);
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                                      self->steering.width, "height", G_TYPE_INT, self->steering.height,
                                      "framerate", GST_TYPE_FRACTION, 0, 1, nullptr);
  gboolean ok = gst_base_src_set_caps(src, caps);
  gst_caps_unref(caps);
  return ok;
}

// Paints the frame once; create then only copies it. A stride too short for a row makes the start
// fail: width=100 with the default stride gives 320 < 400 and returns FALSE.
gboolean start(GstBaseSrc* src) {
  auto* self = reinterpret_cast<PipeWireSrc*>(src);
  const Steering& s = self->steering;
  if (s.width < 1 || s.height < 1 || s.stride < s.width * 4) return FALSE;
  const gsize size = static_cast<gsize>(s.stride) * static_cast<gsize>(s.height);
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buf, &map, GST_MAP_WRITE);
  // The whole buffer is filled before the pixels are painted, so bytes 256 to 319 of a default row
  // keep 0xee and show up if a reader takes padding for pixels.
  std::memset(map.data, 0xee, size);
  for (int y = 0; y < s.height; ++y) {
    guint8* row = map.data + static_cast<gsize>(y) * static_cast<gsize>(s.stride);
    for (int x = 0; x < s.width; ++x) {
      row[4 * x] = static_cast<guint8>(x);
      row[4 * x + 1] = static_cast<guint8>(y);
      row[4 * x + 2] = 0x80;
      row[4 * x + 3] = 0xff;
    }
  }
  gst_buffer_unmap(buf, &map);
  gsize offset[GST_VIDEO_MAX_PLANES] = {0};
  gint stride[GST_VIDEO_MAX_PLANES] = {s.stride};
  // Tells downstream the real row stride. Without this meta, a reader would assume the usual 256
  // bytes for a 64-pixel BGRA row and go wrong from the second row on.
  gst_buffer_add_video_meta_full(buf, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA, s.width, s.height, 1,
                                 offset, stride);
  self->frame = buf;
  self->produced = 0;
  return TRUE;
}

gboolean stop(GstBaseSrc* src) {
  auto* self = reinterpret_cast<PipeWireSrc*>(src);
  if (self->frame) gst_buffer_unref(self->frame);
  // Cleared so that finalize does not release the same reference again, and a later start can
  // store a new frame.
  self->frame = nullptr;
  return TRUE;
}

// The base class calls this to get create out of its wait. The flag stays set until unlock_stop,
// and until then each pause returns false.
gboolean unlock(GstBaseSrc* src) {
  reinterpret_cast<PipeWireSrc*>(src)->flushing->store(true);
  return TRUE;
}

gboolean unlock_stop(GstBaseSrc* src) {
  reinterpret_cast<PipeWireSrc*>(src)->flushing->store(false);
  return TRUE;
}

// Sleeps in small steps; false when the element is being flushed meanwhile.
bool pause(PipeWireSrc* self, long ms) {
  // A negative ms waits until a flush. Other waits round up to steps of 5 ms: the default 2 sleeps
  // once, 12 sleeps three times for 15 ms, and 0 only checks the flag.
  for (long waited = 0; ms < 0 || waited < ms; waited += 5) {
    if (self->flushing->load()) return false;
    g_usleep(5000);
  }
  return !self->flushing->load();
}

// Waits first, then decides from the number of frames already produced whether to end, post an
// error or deliver. A flush during the wait returns before anything is posted or counted.
GstFlowReturn create(GstPushSrc* src, GstBuffer** out) {
  auto* self = reinterpret_cast<PipeWireSrc*>(src);
  const Steering& s = self->steering;
  if (s.stall) {
    pause(self, -1);
    return GST_FLOW_FLUSHING;
  }
  long wait = self->produced == 0 ? s.delay_ms : s.interval_ms;
  if (!pause(self, wait)) return GST_FLOW_FLUSHING;
  // With error_after=3, the calls at produced 0, 1 and 2 deliver and the fourth posts the error.
  // This check precedes the one for the end of the stream, so the error wins when both have the
  // same number.
  if (s.error_after >= 0 && self->produced >= s.error_after) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("stream disconnected"), (nullptr));
    return GST_FLOW_ERROR;
  }
  if (s.eos_after >= 0 && self->produced >= s.eos_after) return GST_FLOW_EOS;
  // Equality, not >=, because this call goes on to deliver a frame: produced moves past N and the
  // error is posted once per start.
  if (s.other_error_after >= 0 && self->produced == s.other_error_after) {
    GstPad* peer = gst_pad_get_peer(GST_BASE_SRC_PAD(src));
    GstElement* other = peer ? gst_pad_get_parent_element(peer) : nullptr;
    if (other) {
      GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "converter failed");
      // The message names the downstream element as its source, so a bus reader sees a failure
      // that is not this element's. The message holds its own copy of the error, and the peer and
      // its parent come with references, so all three are released below.
      gst_element_post_message(other, gst_message_new_error(GST_OBJECT(other), err, "test"));
      g_error_free(err);
      gst_object_unref(other);
    }
    if (peer) gst_object_unref(peer);
  }
  // The copy carries the video meta with the stride along, while the element keeps its own
  // reference to the prepared frame for the next call.
  ++self->produced;
  *out = gst_buffer_copy(self->frame);
  return GST_FLOW_OK;
}

}  // namespace

static void pipe_wire_src_class_init(PipeWireSrcClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* base_class = GST_BASE_SRC_CLASS(klass);
  auto* push_class = GST_PUSH_SRC_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  g_object_class_install_property(
      object_class, PROP_FD,
      g_param_spec_int("fd", "fd", "PipeWire remote", -1, G_MAXINT, -1,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_PATH,
      g_param_spec_string("path", "path", "node", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  // Class setup runs once per process, so whether the property exists is fixed when the type is
  // first used. The other settings are read anew for each element in pipe_wire_src_init.
  if (!read_steering().no_on_disconnect)
    g_object_class_install_property(
        object_class, PROP_ON_DISCONNECT,
        g_param_spec_enum("on-disconnect", "on-disconnect", "what a disconnect does", on_disconnect_type(), 0,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  gst_element_class_set_static_metadata(element_class, "Test PipeWire source", "Source/Video",
                                        "Pattern frames for tests", "velto");
  // Static because GStreamer keeps using the template after this function returns. GstBaseSrc
  // builds its pad from the template named "src".
  static GstStaticPadTemplate src_template =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format=BGRA"));
  gst_element_class_add_static_pad_template(element_class, &src_template);
  base_class->negotiate = negotiate;
  base_class->start = start;
  base_class->stop = stop;
  base_class->unlock = unlock;
  base_class->unlock_stop = unlock_stop;
  push_class->create = create;
}

static void pipe_wire_src_init(PipeWireSrc* self) {
  self->steering = read_steering();
  self->fd = -1;
  self->path = nullptr;
  self->on_disconnect = 0;
  self->produced = 0;
  self->frame = nullptr;
  self->flushing = new std::atomic<bool>(false);
  // A live source gives no data in PAUSED, so frames start only once the pipeline is PLAYING.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "pipewiresrc", GST_RANK_PRIMARY + 1, pipe_wire_src_get_type());
}

// GST_PLUGIN_DEFINE expands to code that uses PACKAGE, so it has to be defined first.
#define PACKAGE "velto-test"
// GStreamer derives the plugin's entry symbol from the file name, so veltofakepipewire has to
// match libveltofakepipewire.so, the name WorkerWorld copies it to.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, veltofakepipewire, "Test PipeWire source", plugin_init,
                  "1.0", "LGPL", "velto-test", "https://localhost/")
