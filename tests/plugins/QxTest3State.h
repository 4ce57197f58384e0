/* What the VST 3 test effect records of the calls it gets; the tests read it back through
 * the exported qxtest3_state(). */
#ifndef QX_TEST3_STATE_H
#define QX_TEST3_STATE_H

#include <stdint.h>

typedef struct {
  char calls[8192]; /* "name;" for every call into the plug-in, in order */
  int process_calls;
  int num_inputs, num_outputs;     /* of the last process call */
  int in_channels, out_channels;   /* of bus 0 in the last process call */
  uint64_t in_silence_flags;       /* of input bus 0 in the last process call */
  int aux_nonzero;                 /* the side-chain bus ever carried a non-zero sample */
  int param_changes;               /* queues of parameter 0 seen in process calls */
  double gain;                     /* the processor's gain (parameter 0, plain 0..2) */
  float first_in, first_in_ch1;    /* sample 0 of input bus 0, channels 0 and 1, last block */
  double sample_rate;
  int block_size;
  int symbolic_sample_size;
  int message_received;            /* the controller got the component's message */
  int64_t message_value;
  char host_name[256];
  int timer_ticks;
  int resize_answer;               /* what resizeView answered, -100 when never asked */
  int on_size_width, on_size_height; /* the last size onSize gave the view */
  int wheel_calls, key_downs, key_ups;
  float last_wheel;
  int last_key_char, last_key_code, last_key_mods;
  int entry_calls, exit_calls;
  int empty_states;
  /* the process context of the last block (has_context 0: none given) */
  int has_context;
  uint32_t context_state;
  int64_t context_samples;
  double context_tempo, context_quarters;
  double meter_at_controller;      /* output parameter 1 (the input's peak) as the controller got it */
  int restart_from_process;        /* flags the processor asks a restart for, once, from process */
  uint32_t latency;                /* what getLatencySamples answers */                /* setState/setComponentState handed an empty stream */
} QxTest3State;

#endif
