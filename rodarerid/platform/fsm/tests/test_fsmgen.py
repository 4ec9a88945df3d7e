"""Checks of the state table generator's input handling and output shape."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'gen'))
import fsmgen  # noqa: E402

GOOD = """species SipTrnsp
record Rec
include rec.h
initial Idle
state Common
  on SIP_Reset_To_Idle_Req -> Idle
state Idle
  on SIP_Config_Req -> Ready
  on 0x80000 : dump
  ignore SIP_Log_Cmd
state Ready custom
"""


class FsmGenTest(unittest.TestCase):
    def run_table(self, text):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, 'trnsp.fsm')
            with open(path, 'w') as f:
                f.write(text)
            fsmgen.gen_table(path, d)
            with open(os.path.join(d, 'trnsp_fsmtab.cpp')) as f:
                cpp = f.read()
            with open(os.path.join(d, 'trnsp_fsmtab.h')) as f:
                h = f.read()
        return h, cpp

    def test_generated_jobs_rows_and_ops(self):
        h, cpp = self.run_table(GOOD)
        self.assertIn('void SipTrnsp_Idle_doSIPConfigReq(FsmContext *ctx, Rec *pData, void *pMsg);', h)
        self.assertIn('void dump(FsmContext *ctx, Rec *pData, void *pMsg);', h)
        self.assertIn('void SipTrnsp_Ready(FsmContext *ctx);', h)
        # State ids from 0 in definition order; the custom state is not generated.
        self.assertIn('{0, "Common", SipTrnsp_Common}', cpp)
        self.assertIn('{2, "Ready", SipTrnsp_Ready}', cpp)
        self.assertNotIn('void SipTrnsp_Ready(FsmContext *ctx)\n{', cpp)
        # The state changes before the action; unknown messages go to Common.
        idle = cpp[cpp.index('void SipTrnsp_Idle(FsmContext *ctx)'):]
        idle = idle[:idle.index('\n}\n')]
        self.assertLess(idle.index('fsm_setStateJob(ctx, SipTrnsp_Ready);'),
                        idle.index('SipTrnsp_Idle_doSIPConfigReq(ctx, pData, pMsg);'))
        self.assertIn('case SIP_Log_Cmd:\n    return;', idle)
        self.assertTrue(idle.rstrip().endswith('SipTrnsp_Common(ctx);'))
        common = cpp[cpp.index('void SipTrnsp_Common(FsmContext *ctx)'):]
        self.assertIn('fsm_unexpectedMsg(ctx, ctx->pMsg);', common[:common.index('\n}\n')])
        self.assertIn('const FsmStateTable SipTrnsp_stateTable = {3, 3, rows, &SipTrnsp_specOps};', cpp)

    def test_bad_definitions_are_refused_with_their_line(self):
        cases = [
            (GOOD.replace('initial Idle', 'initial Nowhere'), 'initial state Nowhere'),
            (GOOD.replace('-> Ready', '-> Nowhere'), 'unknown next state Nowhere'),
            (GOOD.replace('record Rec\n', ''), '"record" is missing'),
            (GOOD + 'state Idle\n', 'state Idle defined twice'),
            (GOOD.replace('  ignore SIP_Log_Cmd', '  ignore SIP_Config_Req'), 'handled twice'),
            (GOOD + '  on SIP_Bye_Req\n', 'custom state has no transitions'),
            (GOOD.replace('state Common', 'stat Common'), 'trnsp.fsm:5: unknown directive stat'),
            ('  on SIP_Bye_Req\n' + GOOD, 'outside a state'),
            (GOOD.replace('on 0x80000 : dump', 'on bad-id'), 'expected "on <Msg>'),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(fsmgen.DefError) as cm:
                    self.run_table(text)
                self.assertIn(message, str(cm.exception))

    def test_name_lists(self):
        with tempfile.TemporaryDirectory() as d:
            sp = os.path.join(d, 'species.names')
            ms = os.path.join(d, 'msgs_a.names')
            with open(sp, 'w') as f:
                f.write('module 0 MOD0\nSYSTEM\nFSM_TIMER\nmodule 4 MOD4 # comment\nSipTrnsp\n')
            with open(ms, 'w') as f:
                f.write('module 4 MOD4\nA_Req\nB_Cnf\n')
            fsmgen.gen_names(d, sp, [ms])
            with open(os.path.join(d, 'fsmids.h')) as f:
                ids = f.read()
            self.assertIn('#define FSMSPEC_FSM_TIMER 0x00001u', ids)
            self.assertIn('#define FSMSPEC_SipTrnsp 0x40000u', ids)
            self.assertIn('B_Cnf = 0x40001u,', ids)
            with open(ms, 'w') as f:
                f.write('module 12 MODX\nA\n')
            with self.assertRaises(fsmgen.DefError):
                fsmgen.gen_names(d, sp, [ms])
            with open(ms, 'w') as f:
                f.write('module 4 MOD4\nA\nA\n')
            with self.assertRaises(fsmgen.DefError):
                fsmgen.gen_names(d, sp, [ms])


if __name__ == '__main__':
    unittest.main()
