// The ALSA calls the wave output makes, one virtual call each, so that tests
// can make any of them fail or block. AlsaApi itself calls the library.
#pragma once

#include <alsa/asoundlib.h>
#include <poll.h>

namespace quarn::platform {

class AlsaApi {
public:
    virtual ~AlsaApi() = default;
    virtual int open(snd_pcm_t** pcm, const char* name) {
        return snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }
    virtual int setParams(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
                          unsigned latencyUs) {
        return snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                                  latencyUs);
    }
    virtual snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) {
        return snd_pcm_writei(pcm, data, frames);
    }
    virtual int pollDescriptorsCount(snd_pcm_t* pcm) { return snd_pcm_poll_descriptors_count(pcm); }
    virtual int pollDescriptors(snd_pcm_t* pcm, pollfd* fds, unsigned count) {
        return snd_pcm_poll_descriptors(pcm, fds, count);
    }
    virtual int pollRevents(snd_pcm_t* pcm, pollfd* fds, unsigned count, unsigned short* revents) {
        return snd_pcm_poll_descriptors_revents(pcm, fds, count, revents);
    }
    virtual int recover(snd_pcm_t* pcm, int error) { return snd_pcm_recover(pcm, error, 1); }
    virtual int drop(snd_pcm_t* pcm) { return snd_pcm_drop(pcm); }
    virtual int prepare(snd_pcm_t* pcm) { return snd_pcm_prepare(pcm); }
    // 0 for blocking calls: a drain then waits until the sound server has
    // played what it was given.
    virtual int setNonblocking(snd_pcm_t* pcm, int nonblock) {
        return snd_pcm_nonblock(pcm, nonblock);
    }
    virtual int drain(snd_pcm_t* pcm) { return snd_pcm_drain(pcm); }
    virtual int delay(snd_pcm_t* pcm, snd_pcm_sframes_t* frames) {
        return snd_pcm_delay(pcm, frames);
    }
    virtual int close(snd_pcm_t* pcm) { return snd_pcm_close(pcm); }
};

}  // namespace quarn::platform
