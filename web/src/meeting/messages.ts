// What the recorder says. The English texts are the translation keys. The desktop app that
// records runs on Linux, so the texts that name the place where the transcript is kept, the file
// manager and the copy shortcut say so.
import { t, translate } from '../i18n';

export const recorderText = {
  keptHere: 'The transcript could not be saved to Pindral. Its text is kept on this computer.',
  showFolder: 'Show in Files',
  onlyMicrophone: 'Only your microphone is being recorded. The sound of the other participants could not be captured.',
  copyByHand: 'Public link is on. Select the address and press Ctrl+C to copy.',
} as const;

const errorTexts: Record<string, string> = {
  'microphone-denied': 'Microphone access is blocked. Allow it for Pindral in your browser or system settings.',
  'no-microphone': 'No microphone was found.',
  unavailable: 'Pindral recording is not available in this build.',
  'speech-denied': 'Speech recognition is blocked. Allow it for Pindral in System Settings → Privacy & Security.',
  'speech-unavailable': 'Speech recognition is unavailable. Check Dictation in System Settings → Keyboard.',
};

/** The message for a "meeting-error" value. */
export function meetingErrorText(value: string): string {
  return translate(Object.prototype.hasOwnProperty.call(errorTexts, value) ? errorTexts[value] : 'The recording ran into a problem. What was heard so far is kept.');
}

/** The status texts of a capture stream that stays silent while the other carries speech. */
export const healthTexts = {
  me: 'Your microphone is silent',
  them: 'Others are not being heard',
} as const;
