"""On PYTHONPATH for infinity's ONNX engine only: its sessions get TAVRIN_BENCH_ORT_THREADS intra-op
threads. infinity 0.0.78 hands optimum no session options, and ONNX Runtime then starts a thread per
physical core of the machine and pins each to a core of its own, whatever the process's taskset says:
on "2 cores" it ran on all 15."""
import os

_threads = os.environ.get("TAVRIN_BENCH_ORT_THREADS")
if _threads:
    import onnxruntime

    _init = onnxruntime.InferenceSession.__init__

    def _init_with_threads(self, path_or_bytes, sess_options=None, *args, **kwargs):
        options = sess_options or onnxruntime.SessionOptions()
        if options.intra_op_num_threads == 0:
            options.intra_op_num_threads = int(_threads)
        if options.inter_op_num_threads == 0:
            options.inter_op_num_threads = 1
        _init(self, path_or_bytes, options, *args, **kwargs)

    onnxruntime.InferenceSession.__init__ = _init_with_threads
